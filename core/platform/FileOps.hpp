// The file operations the core's writers and readers share. Name checks and the final move
// must see what lstat sees, so a dangling link is a taken name and a finished file never lands
// on top of an existing one. Each returns 0 or an errno value unless it says otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Fd.hpp"

namespace zelto {

// True when anything occupies the path, a dangling symbolic link included. A path that cannot
// be inspected (permission) also counts as taken.
bool pathTaken(const std::filesystem::path& path);

// Moves `from` to `to` only when nothing is at `to`; EEXIST when the name is taken. Both paths
// lie in the same folder.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

enum class FolderSync {
  skip,        // a rename lost with a power cut only brings back the older file
  bestEffort,  // synced, a failure ignored: the file is in place either way
  required,    // a failure is reported (but EINVAL and EROFS: such folders cannot be synced)
};

struct ReplaceOptions {
  // mkostemp pattern of the temporary beside the target; empty: ".<name>.tmp-XXXXXX".
  std::string temporaryName;
  mode_t mode = 0600;
  FolderSync folderSync = FolderSync::required;
  // false: only where nothing is yet; EEXIST (and nothing written) when the target is taken.
  bool replace = true;
};

// Replaces `target` with `bytes` so that a reader, or a power cut, finds the old file or the
// new one whole: a temporary in the same folder, written, fsynced, renamed over the target,
// then the folder synced. On failure the target is as it was and no temporary is left. The
// temporary is flock'ed until it is renamed, so that removeAbandonedTemporaries passes it over.
// `written`, when given, receives the new file's fstat.
int replaceFile(const std::filesystem::path& target, std::string_view bytes,
                const ReplaceOptions& options = {}, struct stat* written = nullptr);

// Deletes the temporaries of replaceFile that a killed writer left in dir: regular files named
// `prefix` followed by mkostemp's six characters, that no writer holds locked and whose first
// bytes `ours` recognises.
void removeAbandonedTemporaries(const std::filesystem::path& dir, std::string_view prefix,
                                bool (*ours)(std::string_view head));

enum class Links { refuse, follow };

struct SmallFile {
  // 0, or an errno value: ELOOP for a link that is refused, EISDIR for a folder, EINVAL for
  // anything else that is not a regular file, EFBIG when longer than the limit (also when the
  // file grew while it was read).
  int error = 0;
  std::string bytes;
  bool opened = false;  // info is that of the file opened
  struct stat info {};
};

// The whole of a regular file of at most maxBytes, read through one descriptor; a FIFO or a
// device is never waited on.
SmallFile readSmallFile(const std::filesystem::path& path, size_t maxBytes,
                        Links links = Links::refuse);

// Creates dir and its missing parents with mode 0700; folders already there are left as they
// are. ENOTDIR when something other than a folder is in the way.
int makePrivateFolders(const std::filesystem::path& dir);

// True when something other than a regular file (a link, a FIFO, a folder) is at the path.
bool isOddEntry(const std::filesystem::path& path);

// An exclusive flock(2) on a regular file, held until the object is destroyed: other processes
// that ask for it see the file as taken.
class FileLock {
 public:
  // Never follows a link, never blocks (on a FIFO or on the lock). error: 0, EWOULDBLOCK while
  // another open file holds the lock, EINVAL for anything but a regular file, else the errno of
  // the open. Where the file system has no flock the file is opened without a lock.
  static FileLock take(const std::filesystem::path& path, int& error);
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The lock's file is still the one at path (it was not replaced or removed meanwhile).
  bool holds(const std::filesystem::path& path) const;
  // Closing the last descriptor of the open file drops the lock.
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace zelto
