// Waits on the loop: when the condition is tested, when the deadline ends it, what a poke and
// the poll's destruction do.
#include <gtest/gtest.h>

#include "AppFakes.hpp"
#include "services/Poll.hpp"

namespace zelto {
namespace {

using std::chrono::milliseconds;

class PollTest : public ::testing::Test {
 protected:
  test::TestLoop loop;
  // Takes its time from the loop, so advancing the loop moves the deadline too and nothing really
  // waits.
  test::LoopClock clock{loop};
  int tests = 0;
  bool holds = false;
  std::vector<PollOutcome> outcomes;

  std::unique_ptr<Poll> poll() {
    // Tests every 100 ms and gives up after 1000 ms.
    return pollUntil(
        loop, clock,
        [this] {
          ++tests;
          return holds;
        },
        milliseconds(100), milliseconds(1000), [this](PollOutcome o) { outcomes.push_back(o); });
  }
};

TEST_F(PollTest, FirstTestInAPostedTurnThenEveryStep) {
  auto p = poll();
  EXPECT_EQ(tests, 0);
  loop.runPending();
  EXPECT_EQ(tests, 1);
  // 350 ms holds the steps at 100, 200 and 300, which with the first test makes 4.
  loop.advance(milliseconds(350));
  EXPECT_EQ(tests, 4);
  holds = true;
  // The step at 400 ms finds the condition true and is the fifth and last test.
  loop.advance(milliseconds(100));
  EXPECT_EQ(outcomes, std::vector<PollOutcome>{PollOutcome::met});
  EXPECT_TRUE(p->finished());
  loop.advance(milliseconds(500));
  EXPECT_EQ(tests, 5);
}

TEST_F(PollTest, TheDeadlineEndsIt) {
  auto p = poll();
  loop.runPending();
  // At 900 ms the wait is still open; the next 100 ms reach the deadline.
  loop.advance(milliseconds(900));
  EXPECT_TRUE(outcomes.empty());
  loop.advance(milliseconds(100));
  EXPECT_EQ(outcomes, std::vector<PollOutcome>{PollOutcome::timedOut});
}

TEST_F(PollTest, APokeRunsTheContinuationInsideTheCall) {
  auto p = poll();
  // A poke tests at once, before the loop has run the posted first test.
  p->poke();
  EXPECT_EQ(tests, 1);
  EXPECT_TRUE(outcomes.empty());
  holds = true;
  p->poke();
  EXPECT_EQ(outcomes, std::vector<PollOutcome>{PollOutcome::met});
  loop.runPending();  // the posted first test finds it finished
  p->poke();
  // Neither the posted test nor a poke after the end tests again or reports a second outcome.
  EXPECT_EQ(tests, 2);
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(PollTest, DestroyingItEndsTheWaitSilently) {
  auto p = poll();
  p.reset();
  holds = true;
  loop.runPending();
  loop.advance(milliseconds(2000));
  EXPECT_EQ(tests, 0);
  EXPECT_TRUE(outcomes.empty());
  // Also from inside its own continuation.
  std::unique_ptr<Poll> self;
  // The continuation destroys the poll that is calling it, so the poll must not touch its own
  // members after that call.
  self = pollUntil(
      loop, clock, [] { return true; }, milliseconds(100), milliseconds(1000),
      [&](PollOutcome) { self.reset(); });
  loop.runPending();
  EXPECT_FALSE(self);
}

}  // namespace
}  // namespace zelto
