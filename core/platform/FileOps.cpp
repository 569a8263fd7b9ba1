#include "platform/FileOps.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Fd.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

int syncFolder(const fs::path& dir, FolderSync how) {
  if (how == FolderSync::skip) return 0;
  UniqueFd fd = openFd(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = !fd ? errno : ::fsync(fd.get()) != 0 ? errno : 0;
  if (how == FolderSync::bestEffort || err == EINVAL || err == EROFS) return 0;
  return err;
}

}  // namespace

bool pathTaken(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;

  // File systems without RENAME_NOREPLACE: link() refuses an existing target just as well.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      // Both names now point at the data; keep the old layout rather than two names.
      int unlinkErr = errno;
      ::unlink(to.c_str());
      return unlinkErr;
    }
    return 0;
  }
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) return err;

  // No hard links either (some FUSE and network file systems): the narrowest check left.
  if (pathTaken(to)) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

int replaceFile(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  const fs::path dir = target.parent_path();
  std::string temporary =
      (dir / (options.temporaryName.empty() ? "." + target.filename().string() + ".tmp-XXXXXX"
                                            : options.temporaryName))
          .string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return errno;
  int err = writeAll(fd.get(), bytes);
  if (err == 0 && options.mode != 0600 && ::fchmod(fd.get(), options.mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (int closed = fd.close(); err == 0) err = closed;
  if (err == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return err;
  }
  return syncFolder(dir, options.folderSync);
}

SmallFile readSmallFile(const fs::path& path, size_t maxBytes, Links links) {
  SmallFile out;
  const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd = openFd(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | noFollow);
  if (!fd) {
    out.error = errno;
    return out;
  }
  if (::fstat(fd.get(), &out.info) != 0) {
    out.error = errno;
    return out;
  }
  out.opened = true;
  if (!S_ISREG(out.info.st_mode)) {
    out.error = S_ISDIR(out.info.st_mode) ? EISDIR : EINVAL;
    return out;
  }
  if (static_cast<uintmax_t>(out.info.st_size) > maxBytes) {
    out.error = EFBIG;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.error = errno;
    if (n <= 0) break;
    // The file may grow after fstat: never hold more than the limit.
    if (static_cast<size_t>(n) > maxBytes - out.bytes.size()) {
      out.error = EFBIG;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  if (out.error != 0) out.bytes.clear();
  return out;
}

int makePrivateFolders(const fs::path& dir) {
  fs::path built;
  for (const fs::path& part : dir.lexically_normal()) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno;
    struct stat st;
    if (::stat(built.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

bool isOddEntry(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

FileLock FileLock::take(const std::filesystem::path& path, int& error) {
  FileLock lock;
  UniqueFd fd = openFd(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    error = errno == ELOOP ? EINVAL : errno;
    return lock;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = EINVAL;
    return lock;
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
    error = errno;
    return lock;
  }
  // A file system without flock (some FUSE ones) still lets the file be used, unguarded.
  error = 0;
  lock.fd_ = std::move(fd);
  return lock;
}

bool FileLock::holds(const std::filesystem::path& path) const {
  struct stat mine, there;
  return fd_ && ::fstat(fd_.get(), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

}  // namespace zelto
