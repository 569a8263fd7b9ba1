// test-labels: threaded
#include "platform/IoWorker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "StderrCapture.hpp"

namespace zelto {
namespace {

TEST(IoWorker, RunsJobsOneAtATimeInPostedOrderOnItsThread) {
  IoWorker worker("test.io");
  worker.start();
  std::vector<int> order;  // touched by the worker only, read after postAndWait
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> onCaller{0};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 200; ++i) {
    auto job = [&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another job was
      // still inside.
      if (running.fetch_add(1) != 0) ++overlaps;
      if (std::this_thread::get_id() == caller) ++onCaller;
      order.push_back(i);
      running.fetch_sub(1);
    };
    // Jobs 49, 99, 149 and 199 are waited for. As jobs run in posted order, waiting for job 49
    // means 50 entries exist. The wait for job 199 also makes the later reads of the vector free
    // of races.
    if (i % 50 == 49) {
      worker.postAndWait(job);
      EXPECT_EQ(order.size(), static_cast<size_t>(i + 1)) << "returned before its job ran";
    } else {
      worker.post(job);
    }
  }
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(onCaller, 0);
  worker.stopAndJoin();
}

TEST(IoWorker, StoppingRunsWhatIsQueuedFirst) {
  for (bool byDestructor : {false, true}) {
    SCOPED_TRACE(byDestructor ? "destructor" : "stopAndJoin");
    // Declared outside the block because queued jobs still write to it while the worker is being
    // destroyed.
    std::atomic<int> ran{0};
    std::promise<void> release;
    {
      IoWorker worker("test.io");
      worker.start();
      // Holds the queue so that the rest is still waiting when the stop comes.
      worker.post([f = release.get_future().share()] { f.wait(); });
      for (int i = 0; i < 100; ++i) worker.post([&] { ++ran; });
      release.set_value();
      if (!byDestructor) {
        worker.stopAndJoin();
        // Checked before the destructor runs, so the count can only come from stopAndJoin having
        // emptied the queue.
        EXPECT_EQ(ran, 100);
      }
    }
    EXPECT_EQ(ran, 100);
  }
}

// Without a running thread, post drops its job while postAndWait runs it on the caller. The same
// holds for post after a stop: the job is not kept for the next start, so the final count is 1,
// not 2.
TEST(IoWorker, WithoutItsThread) {
  IoWorker worker("test.io");
  int ran = 0;
  worker.post([&] { ++ran; });  // not started: dropped
  std::thread::id where;
  worker.postAndWait([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(ran, 0);

  // A worker starts again after a stop.
  worker.start();
  worker.postAndWait([&] { where = std::this_thread::get_id(); });
  EXPECT_NE(where, std::this_thread::get_id());
  worker.stopAndJoin();
  worker.post([&] { ++ran; });
  worker.start();
  worker.postAndWait([&] { ++ran; });
  worker.stopAndJoin();
  EXPECT_EQ(ran, 1);
}

TEST(IoWorker, ExceptionsReachTheWaiterAndNeverStopTheQueue) {
  auto failing = [] { throw std::runtime_error("disk on fire"); };
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "on its thread" : "on the caller's");
    IoWorker worker("test.io");
    if (started) worker.start();
    // The exception arrives at the caller in both modes, whether the job ran on the worker or in
    // place.
    EXPECT_THROW(worker.postAndWait(failing), std::runtime_error);
  }

  IoWorker worker("test.io");
  worker.start();
  test::StderrCapture err;
  int ran = 0;
  worker.post(failing);
  worker.post([&] { ++ran; });
  worker.postAndWait([&] { ++ran; });
  // Joined before the capture is read, so the failed job's message has been written by then.
  worker.stopAndJoin();
  EXPECT_EQ(ran, 2);
  EXPECT_NE(err.collect().find("disk on fire"), std::string::npos);
}

}  // namespace
}  // namespace zelto
