// The main executor of tests: a queue woken through an eventfd, drained on the thread that
// created the loop. In virtual time, timers fire only through advance(), in order and without
// sleeping; in real time they fire when due, as in the app.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/MainExecutor.hpp"

namespace zelto::test {

class TestLoop : public MainExecutor {
 public:
  enum class Time { virtualTime, realTime };
  using Clock = std::chrono::steady_clock;

  explicit TestLoop(Time mode = Time::virtualTime);
  ~TestLoop() override;
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  void post(std::function<void()> fn) override;
  Timer postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  Watch watchReadable(int fd, std::function<void()> fn) override;
  bool isMainThread() const override;

  // Runs queued posts (also those they post), readable watches and, in real time, due timers,
  // until nothing is left to do now. Never waits. Returns how many callbacks ran.
  size_t runPending();
  // Runs callbacks as they arrive, waiting in real time, until pred() holds or the real-time
  // timeout has passed. Virtual time does not move. Returns the last value of pred().
  bool runUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Virtual time only: moves the clock forward by d, firing due timers in due order (equal due
  // times in the order they were set) and running what they post.
  void advance(std::chrono::milliseconds d);
  // The loop's clock: virtual time, or steady_clock in real time.
  Clock::time_point now() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelto::test
