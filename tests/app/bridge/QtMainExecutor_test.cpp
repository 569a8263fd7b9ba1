/*
 * Exercises posting across threads, timers and descriptor watches against a live Qt event loop.
 * Callbacks arrive only as the loop turns, so the tests queue work first, then pump with runUntil
 * or drainEvents and look at the flags and counters the callbacks changed. Timer and Watch handles
 * own their registration, and resetting one ends its callbacks.
 */
#include "bridge/QtMainExecutor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "QtWait.hpp"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::runUntil;

TEST(QtMainExecutor, RunsPostsFromManyThreadsInPostingOrder) {
  QtMainExecutor executor;
  constexpr int threads = 4;
  constexpr int perThread = 500;
  // The sequence number is taken under the same lock as the post, so it is the posting order.
  std::mutex postLock;
  // Guarded by postLock. The ran vector needs no lock, since it is filled by callbacks on the main
  // thread while runUntil pumps.
  int nextSeq = 0;
  std::vector<int> ran;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        std::lock_guard lock(postLock);
        int seq = nextSeq++;
        executor.post([&ran, seq] { ran.push_back(seq); });
      }
    });
  }
  // Joining first means all 4 * 500 = 2000 posts are made before the loop is pumped.
  for (auto& t : posters) t.join();
  ASSERT_TRUE(runUntil([&] { return ran.size() == threads * perThread; }));
  for (int i = 0; i < threads * perThread; ++i) ASSERT_EQ(ran[i], i);
}

TEST(QtMainExecutor, NeverRunsAPostInline) {
  QtMainExecutor executor;
  bool ran = false;
  bool nestedRanInline = false;
  executor.post([&] {
    executor.post([&] { ran = true; });
    // Sampled right after the nested post, so an executor that ran posts at once when already on
    // the main thread would leave true here.
    nestedRanInline = ran;
  });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(runUntil([&] { return ran; }));
  EXPECT_FALSE(nestedRanInline);
  EXPECT_TRUE(executor.isMainThread());
  bool offMain = true;
  std::thread([&] { offMain = executor.isMainThread(); }).join();
  EXPECT_FALSE(offMain);
}

TEST(QtMainExecutor, PostsPendingWhenTheExecutorDiesNeverRun) {
  bool ran = false;
  {
    QtMainExecutor executor;
    // Still queued when the brace below destroys the executor; draining afterwards gives a
    // leftover post its chance to run.
    executor.post([&] { ran = true; });
  }
  test::drainEvents();
  EXPECT_FALSE(ran);
}

TEST(QtMainExecutor, ADestroyedTimerNeverFires) {
  QtMainExecutor executor;
  bool cancelledFired = false;
  bool laterFired = false;
  Timer cancelled = executor.postAfter(1ms, [&] { cancelledFired = true; });
  // Serves as the clock: once the 30 ms timer has fired, the 1 ms one would long have been due.
  Timer later = executor.postAfter(30ms, [&] { laterFired = true; });
  cancelled.reset();
  ASSERT_TRUE(runUntil([&] { return laterFired; }));
  EXPECT_FALSE(cancelledFired);
}

TEST(QtMainExecutor, ATimerMayDestroyItsOwnHandleAndStartAnother) {
  QtMainExecutor executor;
  Timer timer;
  int fired = 0;
  std::function<void()> tick = [&] {
    ++fired;
    timer.reset();  // the poll's pattern: the callback replaces its own timer
    // The callback still uses its captures after the reset, so the callable must outlive its
    // handle until it returns. The third run starts no timer, which leaves the handle null.
    if (fired < 3) timer = executor.postAfter(1ms, tick);
  };
  timer = executor.postAfter(1ms, tick);
  ASSERT_TRUE(runUntil([&] { return fired == 3; }));
  EXPECT_EQ(timer, nullptr);
}

TEST(QtMainExecutor, AWatchFiresWhileThePipeHoldsDataAndStopsWhenDestroyed) {
  QtMainExecutor executor;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int drains = 0;
  std::string got;
  Watch watch = executor.watchReadable(fds[0], [&] {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    ++drains;
  });
  std::thread([&] { ASSERT_EQ(write(fds[1], "ab", 2), 2); }).join();
  ASSERT_TRUE(runUntil([&] { return got == "ab"; }));
  watch.reset();
  int before = drains;
  // This byte stays unread, so the pipe is readable throughout the 20 ms wait and a live watch
  // would raise drains.
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  bool sentinel = false;
  Timer t = executor.postAfter(20ms, [&] { sentinel = true; });
  ASSERT_TRUE(runUntil([&] { return sentinel; }));
  EXPECT_EQ(drains, before);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace zelto
