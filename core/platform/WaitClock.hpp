// The clock a bounded wait is measured on: the steady clock in the program; tests pass one they
// move by hand, so a bound of seconds costs them no time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelto {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // Blocks on cv, with lock held, until cv is notified or the clock reaches deadline; may also
  // return for no reason, like any wait on a condition variable.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         time_point deadline) = 0;

  // Waits until pred() holds or `bound` of this clock's time has passed without it; pred() is
  // checked first and last. Returns pred().
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               std::chrono::milliseconds bound, Pred pred) {
    const time_point deadline = now() + bound;
    while (!pred()) {
      if (now() >= deadline) return pred();
      waitUntil(lock, cv, deadline);
    }
    return true;
  }

  // The program's clock; lives as long as the process.
  static WaitClock& steady();
};

}  // namespace zelto
