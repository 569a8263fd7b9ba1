// test-labels: threaded
#include "TestLoop.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zelto::test::TestLoop;

TEST(TestLoop, PostsRunInOrderOnTheLoopThreadNeverInline) {
  TestLoop loop;
  std::vector<int> seen;
  loop.post([&] {
    seen.push_back(1);
    loop.post([&] { seen.push_back(3); });  // posted while running: same drain, after 2
  });
  loop.post([&] { seen.push_back(2); });
  EXPECT_TRUE(seen.empty());
  // The count includes the post made by a running callback: two from outside and one from inside.
  EXPECT_EQ(loop.runPending(), 3u);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(loop.isMainThread());
  // Starts as true so that the final check proves the other thread wrote false.
  bool other = true;
  std::thread([&] { other = loop.isMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(TestLoop, RunUntilWakesForPostsFromOtherThreads) {
  TestLoop loop;
  std::atomic<int> count{0};
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) loop.post([&] { ++count; });
  });
  // The predicate can hold before the posting thread has quite ended, hence the join afterwards.
  EXPECT_TRUE(loop.runUntil([&] { return count == 100; }, 10s));
  t.join();
  // A predicate that never holds covers the timeout path, where the last value, false, comes back.
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
}

TEST(TestLoop, VirtualTimersFireInDueOrderWithoutSleeping) {
  TestLoop loop;
  std::vector<std::string> seen;
  auto start = loop.now();
  // The handles look unused but must stay alive: destroying one cancels its timer.
  auto a = loop.postAfter(300ms, [&] { seen.push_back("a@300"); });
  auto b = loop.postAfter(100ms, [&] {
    seen.push_back("b@100");
    loop.post([&] { seen.push_back("post-of-b"); });
  });
  // Due at the same time as b but set later, so it fires after b and after the post that b makes.
  auto c = loop.postAfter(100ms, [&] { seen.push_back("c@100"); });
  auto dropped = loop.postAfter(200ms, [&] { seen.push_back("dropped"); });
  dropped.reset();  // destroying the handle cancels the timer
  // Declared outside the callback, or the handle would die with it and the chained timer would
  // never fire.
  zelto::Timer chained;
  auto d = loop.postAfter(250ms, [&] {
    seen.push_back("d@250");
    // Due at 250 + 10 = 260 ms, so it must fire before a at 300 ms although it is set in the
    // middle of the same advance.
    chained = loop.postAfter(10ms, [&] { seen.push_back("chained@260"); });
  });

  // One millisecond short of the earliest timers.
  loop.advance(99ms);
  EXPECT_TRUE(seen.empty());
  // A loop that slept through virtual time would hang the suite here.
  loop.advance(24h);
  EXPECT_EQ(seen, (std::vector<std::string>{"b@100", "post-of-b", "c@100", "d@250", "chained@260",
                                            "a@300"}));
  // The clock ends at the full sum of both advances, not at the last timer fired.
  EXPECT_EQ(loop.now() - start, 24h + 99ms);
}

TEST(TestLoop, WatchRunsWhileReadableAndStopsWhenDestroyed) {
  for (auto mode : {TestLoop::Time::virtualTime, TestLoop::Time::realTime}) {
    TestLoop loop(mode);
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fired = 0;
    auto watch = loop.watchReadable(fd, [&] {
      uint64_t v;
      // Reading resets the eventfd's counter to zero; otherwise it would stay readable and the
      // watch would be due again.
      ASSERT_EQ(read(fd, &v, sizeof v), 8);
      ++fired;
    });
    loop.runPending();
    EXPECT_EQ(fired, 0);
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), 8);
    loop.runPending();
    EXPECT_EQ(fired, 1);
    watch.reset();
    // The descriptor is readable again, so only the destroyed watch explains why the count stays
    // at 1.
    ASSERT_EQ(write(fd, &one, sizeof one), 8);
    loop.runPending();
    EXPECT_EQ(fired, 1);
    close(fd);
  }
}

TEST(TestLoop, RealTimeTimersFireWhenDue) {
  TestLoop loop(TestLoop::Time::realTime);
  bool fired = false;
  // Taken before the timer is set, so the measured time cannot be shorter than the delay.
  auto start = std::chrono::steady_clock::now();
  auto t = loop.postAfter(30ms, [&] { fired = true; });
  EXPECT_TRUE(loop.runUntil([&] { return fired; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Moving the clock by hand is refused in real time.
  EXPECT_THROW(loop.advance(1ms), std::logic_error);
}
