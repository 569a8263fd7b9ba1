/*
 * Works out the folders the program uses from environment variables, the password database and the
 * XDG user-dirs file. fromEnvironment() settles the home folder first, because the data, config
 * and download folders fall back to places below it, and the config folder before the downloads,
 * because user-dirs.dirs is read from there. A variable that names a folder counts only when it
 * holds an absolute path. stateFile() and inboxDirs() build their paths from dataDir at each call
 * and create nothing on disk.
 */
#include "platform/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/Ascii.hpp"
#include "platform/FileOps.hpp"

namespace zelto {

namespace fs = std::filesystem;

std::optional<fs::path> Paths::stateFile() const {
  if (!dataDir) return std::nullopt;
  return *dataDir / "state.json";
}

std::vector<fs::path> Paths::inboxDirs() const {
  if (!dataDir) return {};
  return {*dataDir / "inbox"};
}

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, which also lets absoluteEnv() look at the first character.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> absoluteEnv(const char* name) {
  auto v = env(name);
  if (!v || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

fs::path homeFolder() {
  if (auto h = absoluteEnv("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return fs::path(pw->pw_dir);
  }
  return fs::path("/");
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path.
std::optional<fs::path> userDownloadDir(const fs::path& configHome, const fs::path& home) {
  // A FIFO or a huge file in its place must not stall the start.
  SmallFile file = readSmallFile(configHome / "user-dirs.dirs", 1 << 20, Links::follow);
  std::string_view rest = file.bytes;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view l = ascii::trim(rest.substr(0, lf));
    // The line is cut off before it is judged, so the continue below moves on; a last line without
    // a newline empties the rest.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    if (l.size() < 2 || l.front() != '"') return std::nullopt;
    size_t close = l.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = l.substr(1, close - 1);
    // "$HOME/Media" loses its first six characters and gives home / "Media".
    if (value.starts_with("$HOME/")) return home / std::string(value.substr(6));
    if (value == "$HOME") return std::nullopt;  // the home folder itself means "not set"
    if (!value.empty() && value.front() == '/') return fs::path(std::string(value));
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Paths Paths::fromEnvironment() {
  Paths p;
  p.homeDir = homeFolder();
  fs::path dataHome = absoluteEnv("XDG_DATA_HOME").value_or(p.homeDir / ".local" / "share");
  p.dataDir = dataHome / "Zelto";
  p.configHome = absoluteEnv("XDG_CONFIG_HOME").value_or(p.homeDir / ".config");
  p.downloadsDir = userDownloadDir(p.configHome, p.homeDir).value_or(p.homeDir / "Downloads");
  p.tmpDir = absoluteEnv("TMPDIR").value_or(fs::path("/tmp"));
  std::error_code ec;
  // With an error_code a failed lookup leaves the path empty instead of throwing.
  p.executable = fs::read_symlink("/proc/self/exe", ec);
  p.torrentHelperEnv = env("ZELTO_TORRENT_HELPER");
  p.pathEnv = env("PATH").value_or("");
  return p;
}

}  // namespace zelto
