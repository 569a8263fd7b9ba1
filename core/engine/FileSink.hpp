// The open part file of one download, written at absolute offsets from any thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "platform/Fd.hpp"

namespace zelto {

class FileSink {
 public:
  // Opens path for writing (and reading back; 0644, never truncated, symlinks refused, only a
  // regular file, never blocking). exclusive: the file must not exist yet (EEXIST otherwise), which
  // reserves the name. startOver: an existing file's bytes are dropped first. A preallocation of 1
  // or more sets the length with ftruncate (sparse). Throws TransferError with a PosixError; a
  // failed preallocation leaves nothing open, and removes a file that was created or started over.
  FileSink(std::filesystem::path path, std::optional<int64_t> preallocate, bool exclusive,
           bool startOver = false);
  ~FileSink();  // closes
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Writes all bytes at offset or throws TransferError with a PosixError. After close() it
  // writes nothing and reports nothing.
  void write(const void* data, size_t size, int64_t offset);
  void write(std::string_view bytes, int64_t offset) { write(bytes.data(), bytes.size(), offset); }

  // Reads back `size` bytes at offset (bytes whose write has returned); false on a short read or
  // an error, or when closed.
  bool read(void* data, size_t size, int64_t offset) const;

  // Forces written data to stable storage: full = fsync, else fdatasync (enough for the
  // periodic record save). False when closed or when this or any earlier sync failed: after a
  // failed sync the kernel may have dropped dirty pages, so no later sync can vouch for them.
  bool flush(bool full);
  bool syncFailed() const;

  // Asks the kernel to start writing dirty pages out now, without waiting. Only a hint: the
  // disk then works while bytes still arrive, so the syncs find little left to do.
  void startWriteback();

  // Closes once; waits for writes and flushes in progress (the descriptor number could
  // otherwise be reused under them).
  void close();
  bool isClosed() const;

  const std::filesystem::path& path() const { return path_; }

  // Test seam: faults for every sink opened on `path` (compared as a path, as passed to the
  // constructor), looked up on each write and sync, so a
  // test can arm it before or during a transfer and reach sinks created deep inside.
  //  - writeAt >= 0: a write covering [o, o+n) with o+n > writeAt writes only the bytes before
  //    writeAt (none when o >= writeAt), then throws PosixError{writeErrno}, like a disk that
  //    fills up at that offset. Writes wholly before writeAt succeed.
  //  - syncAt >= 0: once this sink has written a byte at an offset >= syncAt, every sync fails
  //    with syncErrno (and latches, as a real failure does).
  //  - stallWrites: every write waits until the fault is changed or cleared, like a disk
  //    that has stopped taking data.
  // Cleared by clearFault(path) or clearAllFaults(); the sink's own latch stays.
  struct Fault {
    int64_t writeAt = -1;
    int writeErrno = ENOSPC;
    int64_t syncAt = -1;
    int syncErrno = EIO;
    bool stallWrites = false;
  };
  static void setFault(const std::filesystem::path& path, Fault fault);
  static void clearFault(const std::filesystem::path& path);
  static void clearAllFaults();

 private:
  std::optional<Fault> currentFault() const;
  void waitWhileStalled() const;
  bool sync(bool full);

  std::filesystem::path path_;
  UniqueFd fd_;
  bool closed_ = false;
  // Shared by writes and flushes (pwrite needs no shared position), exclusive for close.
  mutable std::shared_mutex mutex_;
  std::atomic<bool> syncFailed_{false};
  std::atomic<int64_t> highestWritten_{-1};  // for the test seam
};

}  // namespace zelto
