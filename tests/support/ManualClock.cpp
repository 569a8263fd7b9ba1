#include "ManualClock.hpp"

namespace zelto::test {

WaitClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            time_point deadline) {
  std::unique_lock own(mutex_);
  if (now_ >= deadline) return;
  Waiter self{&cv, deadline};
  waiters_.push_back(&self);
  waiting_.notify_all();
  // The caller's lock and the clock's are given up in one step: an advance cannot fall between
  // the check above and the wait.
  struct Both {
    std::unique_lock<std::mutex>& caller;
    std::unique_lock<std::mutex>& clock;
    void lock() { std::lock(caller, clock); }
    void unlock() {
      clock.unlock();
      caller.unlock();
    }
  } both{lock, own};
  cv.wait(both);
  waiters_.remove(&self);  // still there after a wake-up of the caller's own
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  advanceLocked(d);
}

void ManualClock::advanceOnceWaited(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  waiting_.wait(lock, [&] { return !waiters_.empty(); });
  advanceLocked(d);
}

void ManualClock::advanceLocked(std::chrono::milliseconds d) {
  now_ += d;
  // A waiter leaves the list only under this lock, so every pointer here is alive.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if ((*it)->deadline <= now_) {
      (*it)->cv->notify_all();
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zelto::test
