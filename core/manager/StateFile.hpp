// Reading and writing the state file on disk: durable atomic replacement, and an unreadable
// file preserved under another name instead of being overwritten.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "manager/ManagerState.hpp"

namespace zelto::StateFile {

struct Loaded {
  enum class Kind { missing, loaded, unreadable };
  Kind kind = Kind::missing;
  ManagerState state;
  std::string error;  // why an existing file could not be used
};

// Deletes leftover temporaries of an interrupted write beside the file, then reads and decodes
// it. A missing file is Kind::missing; any other read failure or a bad content is unreadable.
Loaded read(const std::filesystem::path& file);

// Writes the state compactly to a new 0600 temporary in the same folder, syncs it, renames it
// over the file and syncs the folder. Missing folders are created 0700. Error text, or none.
std::optional<std::string> write(const std::filesystem::path& file, const ManagerState& state);

// The bytes write() would put into the file.
std::string encode(const ManagerState& state);

// Renames the file to "<name>.corrupt-<UTC yyyymmddThhmmssZ>" beside it ("-2", "-3", ... when
// taken), never replacing anything. The new path, or the error text.
struct Moved {
  std::optional<std::filesystem::path> to;
  std::string error;
};
Moved moveAside(const std::filesystem::path& file, std::chrono::system_clock::time_point when);

// Creates the folder and its missing parents with mode 0700; existing folders are left as
// they are. Error text, or none.
std::optional<std::string> createFolders(const std::filesystem::path& dir);

}  // namespace zelto::StateFile
