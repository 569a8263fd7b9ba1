// A hang detector for the main thread. A thread of its own posts a probe into the main event
// loop every 50 ms; a probe that waits longer than the limit is a hang. Time the main thread
// spent waiting for a CPU (a loaded machine) is not counted, only time in which the loop did
// not turn although it could have run: spinning, blocking, or working through a backlog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/QtMainExecutor.hpp"

namespace zelto::test {

class HangWatchdog {
 public:
  // One second; three under AddressSanitizer, whose code runs two to three times slower, so
  // that the bound stands for the same work.
  static std::chrono::milliseconds defaultLimit();
  // A hang that lasts this long beyond the limit ends the program: the test cannot go on.
  static constexpr std::chrono::seconds fatalAfter{60};

  // On the main thread.
  explicit HangWatchdog(std::chrono::milliseconds limit = defaultLimit());
  ~HangWatchdog();
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

  // Stops watching; a hang that has ended by then is reported with its full length.
  void stop();
  // What the journey is doing, named in a report.
  void setStep(std::string step);
  // One line per hang: how long the loop stood still and during which step.
  std::vector<std::string> hangs() const;
  bool hung() const { return hangCount_.load() > 0; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  void run();
  void report(std::chrono::milliseconds stood, bool ended);
  std::chrono::milliseconds lengthUntilAnswer(std::chrono::steady_clock::time_point postedAt,
                                              int64_t waitAtPost) const;

  const std::chrono::milliseconds limit_;
  const int mainTid_;
  std::unique_ptr<PostedCalls> receiver_;  // lives on the main thread; the probes run in its name
  std::atomic<uint64_t> answered_{0};
  std::atomic<int64_t> answeredAtNs_{0};  // steady clock, when the newest probe ran
  std::atomic<int> hangCount_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string step_ = "starting";
  std::string hangStep_;
  std::vector<std::string> hangs_;
  std::thread thread_;
};

}  // namespace zelto::test
