// A wait on the main thread's event loop: test a condition at once (in a posted turn), then
// every `every`, until it holds or `limit` has passed on the steady clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/MainExecutor.hpp"

namespace zelto {

class Clock;

enum class PollOutcome { met, timedOut };

class Poll {
 public:
  // Destroying the poll ends the wait; its continuation never runs.
  virtual ~Poll() = default;
  // Tests at once; when the condition holds, the continuation runs inside this call.
  virtual void poke() = 0;
  virtual bool finished() const = 0;
};

// The succeeding test and `done(met)` run in one turn, so nothing slips in between.
std::unique_ptr<Poll> pollUntil(MainExecutor& executor, const Clock& clock,
                                std::function<bool()> condition, std::chrono::milliseconds every,
                                std::chrono::milliseconds limit,
                                std::function<void(PollOutcome)> done);

}  // namespace zelto
