/*
 * Checks that cancelling a token runs a registered callback once, also from another thread, skips
 * one whose registration was dropped before, and runs a callback at once when it is registered
 * after the cancel.
 */
#include "platform/CancelToken.hpp"

// test-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelto {
namespace {

TEST(CancelToken, WakesRegisteredAndLateRegistrations) {
  auto token = CancelToken::make();
  int woken = 0;
  {
    auto reg = CancelToken::onCancel(token, [&] { ++woken; });
    // Adding 100 sets this callback apart: had it run despite the reset, woken would be 101.
    auto gone = CancelToken::onCancel(token, [&] { woken += 100; });
    gone.reset();
    token->cancel();
  }
  EXPECT_EQ(woken, 1);
  auto late = CancelToken::onCancel(token, [&] { ++woken; });
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(token->isCancelled());
}

TEST(CancelToken, CancelFromAnotherThread) {
  auto token = CancelToken::make();
  std::atomic<int> woken{0};
  auto reg = CancelToken::onCancel(token, [&] { woken++; });
  std::thread t([&] { token->cancel(); });
  t.join();
  EXPECT_EQ(woken.load(), 1);
}

}  // namespace
}  // namespace zelto
