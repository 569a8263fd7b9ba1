/*
 * Writes a download's bytes with pwrite at absolute offsets, so threads need no shared file
 * position. Writes, reads and flushes hold the mutex shared while they use the descriptor; closing
 * takes it exclusively and so waits for them. A failed sync latches for the life of the sink and
 * turns later syncs into failures. Beside this runs a process-wide table of injected faults keyed
 * by path, which writes and syncs consult before they touch the disk.
 */
#include "engine/FileSink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "engine/TransferError.hpp"

namespace zelto {

namespace {

// Keeps a failure from carrying code 0, which the constructor's resize step would take for
// success.
int errnoOr(int fallback) {
  return errno != 0 ? errno : fallback;
}

// The mutex guards the map. The flag mirrors whether the map holds anything and is stored under
// that mutex, so a reader that sees false skips both lock and lookup.
struct FaultTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::filesystem::path, FileSink::Fault> faults;
  std::atomic<bool> any{false};  // keeps the lookup off the write path in production
};
FaultTable& faultTable() {
  static FaultTable table;
  return table;
}

}  // namespace

FileSink::FileSink(std::filesystem::path path, std::optional<int64_t> preallocate, bool exclusive,
                   bool startOver)
    : path_(std::move(path)) {
  // O_NOFOLLOW refuses a symlink only as the last path component. O_NONBLOCK keeps the open from
  // waiting on a special file, which the fstat check then turns away.
  UniqueFd fd = openFd(
      path_.c_str(),
      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (exclusive ? O_EXCL : 0), 0644);
  if (!fd) throw TransferError::posix(errnoOr(EIO));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw TransferError::posix(EINVAL);
  auto resize = [&fd](int64_t size) {
    int rc;
    do {
      rc = ::ftruncate(fd.get(), size);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errnoOr(EIO);
  };
  // Dropping the old bytes comes first, so the length set next reads as zeros: a 500-byte file
  // started over with 1000 preallocated ends as 1000 zero bytes.
  int err = startOver ? resize(0) : 0;
  if (err == 0 && preallocate && *preallocate >= 1) err = resize(*preallocate);
  // The code was saved in err, because closing and unlinking may overwrite errno before the throw.
  if (err != 0) {
    fd.reset();
    // An empty part file of ours would only take the name (and, preallocated, the space).
    if (exclusive || startOver) ::unlink(path_.c_str());
    throw TransferError::posix(err);
  }
  fd_ = std::move(fd);
}

FileSink::~FileSink() {
  close();
}

void FileSink::write(const void* data, size_t size, int64_t offset) {
  if (size == 0) return;
  std::shared_lock lock(mutex_);
  if (closed_) return;
  // The sign test must come first, or the subtraction could overflow. An offset of INT64_MAX - 10
  // still takes 10 bytes but not 11.
  if (offset < 0 || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset)) {
    throw TransferError::posix(EINVAL);
  }
  // Waits before the fault is read, so a fault replaced during the stall is the one applied. The
  // shared lock stays held, so close() blocks until the stall ends.
  waitWhileStalled();
  size_t limit = size;
  std::optional<Fault> fault = currentFault();
  bool failAtLimit = false;
  if (fault && fault->writeAt >= 0 && offset + static_cast<int64_t>(size) > fault->writeAt) {
    // With writeAt 100, 20 bytes at offset 90 get limit 10: bytes 90 to 99 land, then the write
    // throws. At offset 120 the limit is 0.
    limit = offset >= fault->writeAt ? 0 : static_cast<size_t>(fault->writeAt - offset);
    failAtLimit = true;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  // pwrite may take fewer bytes than asked, so each turn continues after those already written.
  while (written < limit) {
    ssize_t r = ::pwrite(fd_.get(), bytes + written, limit - written,
                         static_cast<off_t>(offset + static_cast<int64_t>(written)));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw TransferError::posix(errnoOr(EIO));
    }
    // A result of 0 makes no progress and would otherwise loop forever.
    if (r == 0) throw TransferError::posix(EIO);
    written += static_cast<size_t>(r);
  }
  if (written > 0) {
    int64_t last = offset + static_cast<int64_t>(written) - 1;
    int64_t seen = highestWritten_.load(std::memory_order_relaxed);
    // Writes finish in any order, so the mark may only rise. A failed exchange reloads seen, and
    // the loop ends once another thread has stored a higher offset.
    while (last > seen && !highestWritten_.compare_exchange_weak(seen, last)) {
    }
  }
  if (failAtLimit) throw TransferError::posix(fault->writeErrno);
}

bool FileSink::sync(bool full) {
  // The caller must hold the mutex with the sink open, as flush() does; nothing here checks the
  // descriptor.
  if (syncFailed_.load()) return false;
  std::optional<Fault> fault = currentFault();
  bool ok;
  if (fault && fault->syncAt >= 0 && highestWritten_.load() >= fault->syncAt) {
    errno = fault->syncErrno;
    ok = false;
  } else {
#ifdef F_FULLFSYNC
    // A failure here is not latched: control falls through to fsync, whose result decides.
    if (full && ::fcntl(fd_.get(), F_FULLFSYNC) == 0) return true;
#endif
    // No retry on EINTR: a failed fsync may already have dropped the pages it reported on.
    ok = (full ? ::fsync(fd_.get()) : ::fdatasync(fd_.get())) == 0;
  }
  if (!ok) syncFailed_.store(true);
  return ok;
}

bool FileSink::read(void* data, size_t size, int64_t offset) const {
  std::shared_lock lock(mutex_);
  if (closed_ || offset < 0) return false;
  char* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::pread(fd_.get(), bytes + done, size - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    // End of file before size bytes counts as failure, and the buffer may then be partly filled.
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool FileSink::flush(bool full) {
  std::shared_lock lock(mutex_);
  if (closed_) return false;
  return sync(full);
}

void FileSink::startWriteback() {
  std::shared_lock lock(mutex_);
  if (closed_) return;
  // Without a wait flag a write-back error is not consumed here; the next fsync reports it.
  (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool FileSink::syncFailed() const {
  return syncFailed_.load();
}

void FileSink::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  fd_.reset();
}

bool FileSink::isClosed() const {
  std::shared_lock lock(mutex_);
  return closed_;
}

std::optional<FileSink::Fault> FileSink::currentFault() const {
  FaultTable& t = faultTable();
  if (!t.any.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(t.mutex);
  auto it = t.faults.find(path_);
  if (it == t.faults.end()) return std::nullopt;
  return it->second;
}

void FileSink::waitWhileStalled() const {
  FaultTable& t = faultTable();
  if (!t.any.load(std::memory_order_acquire)) return;
  std::unique_lock lock(t.mutex);
  // A notification may concern another path, so each wake-up looks this path up again.
  t.changed.wait(lock, [&] {
    auto it = t.faults.find(path_);
    return it == t.faults.end() || !it->second.stallWrites;
  });
}

void FileSink::setFault(const std::filesystem::path& path, Fault fault) {
  FaultTable& t = faultTable();
  std::lock_guard lock(t.mutex);
  t.faults[path] = fault;
  t.any.store(true, std::memory_order_release);
  t.changed.notify_all();
}

void FileSink::clearFault(const std::filesystem::path& path) {
  FaultTable& t = faultTable();
  std::lock_guard lock(t.mutex);
  t.faults.erase(path);
  // Other paths may still have faults, so the flag drops only with the last entry.
  t.any.store(!t.faults.empty(), std::memory_order_release);
  t.changed.notify_all();
}

void FileSink::clearAllFaults() {
  FaultTable& t = faultTable();
  std::lock_guard lock(t.mutex);
  t.faults.clear();
  t.any.store(false, std::memory_order_release);
  t.changed.notify_all();
}

}  // namespace zelto
