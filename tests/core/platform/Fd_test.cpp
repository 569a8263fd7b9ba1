// test-labels: threaded
#include "platform/Fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelto {
namespace {

void onSignal(int) {}

// A pipe write that a signal interrupts returns what it had written so far (or EINTR when
// nothing): every byte must still arrive, once and in order.
TEST(WriteAll, SurvivesShortWritesAndInterruptions) {
  struct sigaction sa {};
  struct sigaction before {};
  sa.sa_handler = onSignal;  // no SA_RESTART: interrupted writes return early
  ::sigaction(SIGUSR1, &sa, &before);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);

  std::atomic<bool> done{false};
  int result = -1;
  std::thread writer([&] {
    result = writeAll(writeEnd.get(), sent);
    writeEnd.reset();
    done = true;
  });
  const pthread_t writerThread = writer.native_handle();
  std::string received;
  char buf[1000];
  for (;;) {
    if (!done) pthread_kill(writerThread, SIGUSR1);
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST(WriteAll, ReportsTheErrorOfAFailedWrite) {
  UniqueFd full = openFd("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(full);
  EXPECT_EQ(writeAll(full.get(), "x"), ENOSPC);
  EXPECT_EQ(writeAll(-1, "x"), EBADF);
  EXPECT_EQ(writeAll(-1, ""), 0);
}

TEST(UniqueFd, ClosesOnceWhoeverHoldsItLast) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd keep(fds[1]);
  {
    UniqueFd a(fds[0]);
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by b
  EXPECT_EQ(keep.close(), 0);
  EXPECT_EQ(keep.close(), 0);  // a second close never reaches a reused number
  EXPECT_FALSE(keep);
}

}  // namespace
}  // namespace zelto
