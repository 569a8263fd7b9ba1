/*
 * Feeds closures through a mutex-guarded queue to one thread, which sleeps on the condition
 * variable until there is work or a stop request. Posting only queues and signals; the waiting
 * variant wraps its job so that result and exception travel back to the blocked caller. The same
 * mutex guards both state flags.
 */
#include "platform/IoWorker.hpp"

#include <pthread.h>

#include <exception>

#include "base/Log.hpp"

namespace zelto {

IoWorker::~IoWorker() {
  stopAndJoin();
}

void IoWorker::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void IoWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void IoWorker::postAndWait(const std::function<void()>& job) {
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      job();
      return;
    }
    jobs_.push_back([&] {
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      // Signalling under the lock keeps the caller from returning and destroying these stack
      // objects before notify_one is through.
      std::lock_guard l(doneMutex);
      done = true;
      doneCv.notify_one();
    });
  }
  cv_.notify_one();
  std::unique_lock l(doneMutex);
  doneCv.wait(l, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void IoWorker::stopAndJoin() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without the mutex, since the thread needs it to drain the queue.
  thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
}

void IoWorker::loop() {
  // Linux limits thread names to 15 characters plus the terminator; longer ones are rejected.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // An empty queue here means a stop was requested, so queued jobs run first.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // A failed job must not take the process down; the ones after it still run.
    try {
      job();
    } catch (const std::exception& e) {
      Log::error(std::string("background job failed: ") + e.what());
    } catch (...) {
      Log::error("background job failed");
    }
    lock.lock();
  }
}

}  // namespace zelto
