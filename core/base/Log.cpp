/*
 * Writes each log message as one labelled line straight to standard error, without a buffer that a
 * crash could lose.
 */
#include "base/Log.hpp"

#include <unistd.h>
#include <cerrno>

namespace zelto {

std::optional<LogLevel> logLevelFromRaw(int raw) {
  // Checked before the cast, so only 0 to 3 become a level.
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

const char* logLevelLabel(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DBG";
    case LogLevel::info:
      return "INF";
    case LogLevel::warn:
      return "WRN";
    case LogLevel::error:
      return "ERR";
  }
  return "???";
}

namespace Log {

void write(LogLevel l, std::string_view message) {
  std::string line;
  // 7 covers the bracket, three label letters, "] " and the newline.
  line.reserve(message.size() + 7);
  line += '[';
  line += logLevelLabel(l);
  line += "] ";
  line += message;
  line += '\n';
  int savedErrno = errno;  // callers often log between a failing call and reading errno
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed or full: nobody to tell
    // A write may take only part of the line; the rest goes out next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  errno = savedErrno;
}

}  // namespace Log
}  // namespace zelto
