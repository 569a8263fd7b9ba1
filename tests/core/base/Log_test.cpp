// test-labels: threaded
#include "base/Log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StderrCapture.hpp"

namespace zelto {
namespace {

using test::StderrCapture;

TEST(Log, LevelsFilterAndFormatLines) {
  ASSERT_EQ(Log::level.load(), LogLevel::info);
  StderrCapture capture;
  // Stays false only if a message below the current level is never built.
  bool built = false;
  Log::debug([&] {
    built = true;
    return std::string("hidden");
  });
  Log::info([] { return std::string("plain ") + std::to_string(42); });
  Log::warn([] { return "mirror skipped: http://x/ü"; });
  Log::error("disk full");
  // An empty message still gives a whole line: the label, a space and the line end.
  Log::emit(LogLevel::warn, [] { return ""; });
  Log::level = LogLevel::error;
  Log::warn("dropped");
  Log::level = LogLevel::debug;
  Log::debug("shown");
  // The level is shared by the whole process, so the starting value is put back for later tests.
  Log::level = LogLevel::info;
  EXPECT_FALSE(built);
  EXPECT_EQ(capture.collect(),
            "[INF] plain 42\n[WRN] mirror skipped: http://x/ü\n[ERR] disk full\n[WRN] \n"
            "[DBG] shown\n");
}

TEST(Log, LevelsFromRawValues) {
  EXPECT_EQ(logLevelFromRaw(0), LogLevel::debug);
  EXPECT_EQ(logLevelFromRaw(3), LogLevel::error);
  EXPECT_FALSE(logLevelFromRaw(-1));
  EXPECT_FALSE(logLevelFromRaw(4));
  EXPECT_LT(LogLevel::debug, LogLevel::info);
  EXPECT_LT(LogLevel::warn, LogLevel::error);
  EXPECT_STREQ(logLevelLabel(LogLevel::info), "INF");
}

TEST(Log, ConcurrentLinesStayWhole) {
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread fills its lines with its own letter, so a mix of two threads' output shows
        // up in the text.
        Log::info([&] { return "t" + std::to_string(t) + " " + std::string(200, 'a' + t); });
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(capture.collect());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // "[INF] " is 6 bytes, the thread name such as "t3" is 2, then come a space and 200 letters:
    // 209 in all.
    ASSERT_EQ(line.size(), 6u + 2u + 1u + 200u) << line;
    // Index 7 is the digit after the "t", so "t3" calls for a line full of "d".
    char c = static_cast<char>('a' + (line[7] - '0'));
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, c));
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(Log, KeepsErrnoAndSurvivesClosedStderr) {
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ::close(STDERR_FILENO);
  // Set after the close, which could change errno itself. Writing to the closed descriptor fails
  // with EBADF, and that must not replace ENOSPC.
  errno = ENOSPC;
  Log::error("nowhere to go");
  EXPECT_EQ(errno, ENOSPC);
  // Puts the real stderr back at its old number, or later tests would have none.
  dup2(saved, STDERR_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace zelto
