#include "platform/FileOps.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/Fd.hpp"
#include "platform/TestPoints.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// A rename is recorded in the folder, so syncing the file alone does not make it durable. An empty
// dir means the target had no folder part, hence ".".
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
  // ENOTDIR means a parent is not a folder, so nothing can exist at the path.
  return errno != ENOENT && errno != ENOTDIR;
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // These two mean the file system or kernel lacks the flag or the call. Anything else, EEXIST
  // included, is the final answer.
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
  // These errors say that a hard link cannot be made here, not that the name is taken.
  if (err != EPERM && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) return err;

  // No hard links either (some FUSE and network file systems): the narrowest check left.
  if (pathTaken(to)) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

namespace {

// A temporary just made: locked, and still linked (a cleaner may have taken it between).
bool lockNewTemporary(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Where the file system has no flock, nothing else can lock it either.
  if (rc != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return false;
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool isTemporarySuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int replaceFile(const fs::path& target, std::string_view bytes, const ReplaceOptions& options,
                struct stat* written) {
  const fs::path dir = target.parent_path();
  const std::string pattern =
      (dir / (options.temporaryName.empty() ? "." + target.filename().string() + ".tmp-XXXXXX"
                                            : options.temporaryName))
          .string();
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temporary = pattern;
    fd = UniqueFd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return errno;
    // Lost to a cleaner that took it for abandoned: it removes it; take another name.
    if (!lockNewTemporary(fd.get())) {
      fd.reset();
      if (attempt >= 8) return EAGAIN;
    }
  }
  int err = writeAll(fd.get(), bytes);
  if (err == 0 && options.mode != 0600 && ::fchmod(fd.get(), options.mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = testpoint::reach("temporary synced", target);
  if (err == 0 && written && ::fstat(fd.get(), written) != 0) err = errno;
  // Renamed while still locked: once unlocked under its temporary name it counts as abandoned.
  if (err == 0) {
    if (options.replace) {
      if (::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
    } else {
      err = renameNoReplace(temporary, target);
    }
  }
  if (err != 0) {
    ::unlink(temporary.c_str());
    return err;
  }
  fd.reset();  // synced above: closing cannot lose the bytes any more
  return syncFolder(dir, options.folderSync);
}

void removeAbandonedTemporaries(const fs::path& dir, std::string_view prefix,
                                bool (*ours)(std::string_view head)) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) ||
        !isTemporarySuffix(std::string_view(name).substr(prefix.size()))) {
      continue;
    }
    const fs::path path = it->path();
    UniqueFd fd = openFd(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st, there;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer holds its temporary locked; where nothing locks, nothing can be told apart.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    char head[64];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n < 0 || !ours(std::string_view(head, static_cast<size_t>(n)))) continue;
    if (::lstat(path.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
        there.st_ino == st.st_ino) {
      ::unlink(path.c_str());
    }
  }
}

SmallFile readSmallFile(const fs::path& path, size_t maxBytes, Links links) {
  SmallFile out;
  const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before its type could be
  // checked.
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
  // A failed read never hands back partial content.
  if (out.error != 0) out.bytes.clear();
  return out;
}

int makePrivateFolders(const fs::path& dir) {
  fs::path built;
  // Works from the top down: "a/b" creates "a", then "a/b". A trailing slash gives an empty part,
  // which is skipped.
  for (const fs::path& part : dir.lexically_normal()) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno;
    struct stat st;
    // stat follows links, so a link to a folder is accepted as a folder.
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
