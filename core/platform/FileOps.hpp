// Name checks and the final move: both must see what lstat sees, so a dangling link is a
// taken name and a finished file never lands on top of an existing one.
#pragma once

#include <filesystem>

namespace zelto {

// True when anything occupies the path, a dangling symbolic link included. A path that cannot
// be inspected (permission) also counts as taken.
bool pathTaken(const std::filesystem::path& path);

// Moves `from` to `to` only when nothing is at `to`; returns 0 or an errno value (EEXIST when
// the name is taken). Both paths lie in the same folder.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// True when something other than a regular file (a link, a FIFO, a folder) is at the path.
bool isOddEntry(const std::filesystem::path& path);

// An exclusive flock(2) on a regular file, held until the object is destroyed: other processes
// that ask for it see the file as taken.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Never follows a link, never blocks (on a FIFO or on the lock). error: 0, EWOULDBLOCK while
  // another open file holds the lock, EINVAL for anything but a regular file, else the errno of
  // the open. Where the file system has no flock the file is opened without a lock.
  static FileLock take(const std::filesystem::path& path, int& error);
  explicit operator bool() const { return fd_ >= 0; }
  // The lock's file is still the one at path (it was not replaced or removed meanwhile).
  bool holds(const std::filesystem::path& path) const;
  void release();

 private:
  int fd_ = -1;
};

}  // namespace zelto
