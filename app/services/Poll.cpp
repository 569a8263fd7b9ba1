/*
 * Tests a condition repeatedly on the executor and reports once how the wait ended. pollUntil
 * posts the first test, so done cannot run before the caller has the handle; each failed test then
 * schedules the next. The handle owns the state and queued work holds only weak pointers, so
 * destroying the handle ends the wait.
 */
#include "services/Poll.hpp"

#include "services/Ports.hpp"

namespace zelto {

namespace {

struct PollState : std::enable_shared_from_this<PollState> {
  MainExecutor& executor;
  const Clock& clock;
  std::function<bool()> condition;
  std::chrono::milliseconds every;
  std::chrono::steady_clock::time_point deadline;
  std::function<void(PollOutcome)> done;
  Timer timer;
  bool finished = false;

  PollState(MainExecutor& e, const Clock& c) : executor(e), clock(c) {}

  void test() {
    if (finished) return;
    auto self = shared_from_this();  // `done` may destroy the owning Poll
    // The condition comes before the deadline, so a late success still counts as met. With every
    // at 100 ms and limit at 250 ms, the tests fall at about 0, 100, 200 and 300, and the last one
    // times out.
    if (condition()) return finish(PollOutcome::met);
    if (clock.steadyNow() >= deadline) return finish(PollOutcome::timedOut);
    std::weak_ptr<PollState> weak = self;
    // The timer only posts: the next test replaces the handle outside the timer's callback.
    timer = executor.postAfter(every, [weak, &executor = executor] {
      executor.post([weak] {
        if (auto s = weak.lock()) s->test();
      });
    });
  }

  void finish(PollOutcome outcome) {
    // Set before done runs, so a poke from inside it returns at once.
    finished = true;
    timer.reset();
    auto d = std::move(done);
    condition = nullptr;
    if (d) d(outcome);
  }
};

class PollHandle : public Poll {
 public:
  explicit PollHandle(std::shared_ptr<PollState> s) : state_(std::move(s)) {}
  ~PollHandle() override {
    // A test still running keeps the state alive, so the flag is needed too.
    state_->finished = true;
    state_->timer.reset();
  }
  void poke() override { state_->test(); }
  bool finished() const override { return state_->finished; }

 private:
  std::shared_ptr<PollState> state_;
};

}  // namespace

std::unique_ptr<Poll> pollUntil(MainExecutor& executor, const Clock& clock,
                                std::function<bool()> condition, std::chrono::milliseconds every,
                                std::chrono::milliseconds limit,
                                std::function<void(PollOutcome)> done) {
  auto state = std::make_shared<PollState>(executor, clock);
  state->condition = std::move(condition);
  state->every = every;
  state->deadline = clock.steadyNow() + limit;
  state->done = std::move(done);
  std::weak_ptr<PollState> weak = state;
  executor.post([weak] {
    if (auto s = weak.lock()) s->test();
  });
  return std::make_unique<PollHandle>(std::move(state));
}

}  // namespace zelto
