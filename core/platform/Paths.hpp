// Every place on disk the system uses, injectable so that tests never touch a real home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelto {

struct Paths {
  std::optional<std::filesystem::path> dataDir;  // <XDG data home>/Zelto; none: no state, no inbox
  std::filesystem::path downloadsDir;
  std::filesystem::path configHome;
  std::filesystem::path homeDir;
  std::filesystem::path tmpDir;
  std::optional<std::filesystem::path> runtimeDir;  // an absolute XDG_RUNTIME_DIR, else none
  std::filesystem::path executable;
  std::optional<std::string> torrentHelperEnv;  // ZELTO_TORRENT_HELPER
  std::string pathEnv;                          // PATH

  std::optional<std::filesystem::path> stateFile() const;
  std::vector<std::filesystem::path> inboxDirs() const;

  // Reads the process environment; called by main() only.
  static Paths fromEnvironment();
};

}  // namespace zelto
