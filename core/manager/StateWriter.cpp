/*
 * Hands snapshots of the state to one writer thread through a single slot, pending_, which a newer
 * submit() overwrites. submitted_ and done_ count generations, so flush() can wait until the
 * writer has caught up with what was submitted before the call. mutex_ guards this state, and cv_
 * wakes both the writer and waiting flushes.
 */
#include "manager/StateWriter.hpp"

#include <set>

#include "base/Log.hpp"
#include "manager/StateFile.hpp"

namespace zelto {

namespace {
std::mutex liveMutex;
std::set<StateWriter*> live;
}  // namespace

StateWriter::StateWriter(std::filesystem::path file) : file_(std::move(file)) {
  thread_ = std::thread([this] { run(); });
  std::lock_guard lock(liveMutex);
  live.insert(this);
}

bool StateWriter::flushAll(std::chrono::milliseconds bound) {
  // Held through all the flushes: a writer being destroyed waits in its destructor, so the
  // pointers stay valid. The bound applies to each writer in turn.
  std::lock_guard lock(liveMutex);
  bool all = true;
  for (auto* w : live) all = w->flush(bound) && all;
  return all;
}

StateWriter::~StateWriter() {
  {
    std::lock_guard lock(liveMutex);
    live.erase(this);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StateWriter::submit(ManagerState state) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(state);
    ++submitted_;
  }
  cv_.notify_all();
}

uint64_t StateWriter::submissions() {
  std::lock_guard lock(mutex_);
  return submitted_;
}

bool StateWriter::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const uint64_t wanted = submitted_;
  return cv_.wait_for(lock, bound, [&] { return done_ >= wanted || abandoned_; }) &&
         done_ >= wanted;
}

void StateWriter::setBeforeWrite(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  beforeWrite_ = std::move(hook);
}

void StateWriter::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  cv_.notify_all();
}

void StateWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return pending_ || stopping_ || abandoned_; });
    // A stop ends the loop only once the slot is empty.
    if (abandoned_ || !pending_) break;
    ManagerState state = std::move(*pending_);
    pending_.reset();
    // Submits 1 and 2 before the thread wakes leave only the second in the slot; done_ then jumps
    // from 0 to 2, which also satisfies a flush waiting for 1.
    const uint64_t generation = submitted_;
    auto hook = beforeWrite_;
    lock.unlock();
    if (hook) hook();
    lock.lock();
    // The hook ran without the lock, so abandon() may have been called meanwhile, even by the hook
    // itself.
    if (abandoned_) break;
    lock.unlock();
    auto error = StateFile::write(file_, state);
    if (error) Log::warn([&] { return "state save failed: " + *error; });
    lock.lock();
    done_ = generation;
    cv_.notify_all();
  }
  cv_.notify_all();
}

}  // namespace zelto
