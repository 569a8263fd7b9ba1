// Writes the state file on a thread of its own, so that a change costs the main thread only a
// snapshot of the records. Only the newest snapshot is written; one overtaken before its turn
// is dropped, and a later snapshot is never overwritten by an earlier one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "manager/ManagerState.hpp"

namespace zelto {

class StateWriter {
 public:
  explicit StateWriter(std::filesystem::path file);
  // Writes what is still pending, then stops.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  void submit(ManagerState state);

  // Waits at most `bound` until the newest snapshot submitted so far has been written (or its
  // write failed, which is logged). False on time-out.
  bool flush(std::chrono::milliseconds bound);

  // Flushes every writer alive in the process: tests that look at state files call it first.
  static bool flushAll(std::chrono::milliseconds bound);

  // How many snapshots were submitted so far: the saves the list asked for, written or not.
  uint64_t submissions();

  // Test seam: called on the writer thread before each write. abandon() stops the thread as a
  // crash would: pending snapshots are never written.
  void setBeforeWrite(std::function<void()> hook);
  void abandon();

 private:
  void run();

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ManagerState> pending_;
  uint64_t submitted_ = 0;  // generation of the newest submitted snapshot
  uint64_t done_ = 0;       // generation of the newest snapshot written or failed
  bool stopping_ = false;
  bool abandoned_ = false;
  std::function<void()> beforeWrite_;
  std::thread thread_;
};

}  // namespace zelto
