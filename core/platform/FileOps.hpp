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
};

// Replaces `target` with `bytes` so that a reader, or a power cut, finds the old file or the
// new one whole: a temporary in the same folder, written, fsynced, renamed over the target,
// then the folder synced. On failure the target is as it was and no temporary is left.
int replaceFile(const std::filesystem::path& target, std::string_view bytes,
                const ReplaceOptions& options = {});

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

}  // namespace zelto
