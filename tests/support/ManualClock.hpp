// A wait clock that moves only when a test moves it: waits end when advance() reaches their
// deadline, without sleeping. Any thread may wait or advance.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/WaitClock.hpp"

namespace zelto::test {

class ManualClock : public WaitClock {
 public:
  time_point now() const override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 time_point deadline) override;

  // Moves the clock forward by d, waking every wait whose deadline that reaches.
  void advance(std::chrono::milliseconds d);
  // Waits until some thread waits on this clock, then moves it forward by d.
  void advanceOnceWaited(std::chrono::milliseconds d);

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    time_point deadline;
  };
  void advanceLocked(std::chrono::milliseconds d);

  mutable std::mutex mutex_;
  std::condition_variable waiting_;  // a wait began
  time_point now_{};
  std::list<Waiter*> waiters_;  // the waits not yet due
};

}  // namespace zelto::test
