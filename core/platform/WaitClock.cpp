#include "platform/WaitClock.hpp"

namespace zelto {

namespace {

class SteadyWaitClock : public WaitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

WaitClock& WaitClock::steady() {
  // Never destroyed: a store released during exit may still wait on it.
  static auto* clock = new SteadyWaitClock;
  return *clock;
}

}  // namespace zelto
