// The process-wide logger: one line per message on standard error.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zelto {

enum class LogLevel : int { debug = 0, info = 1, warn = 2, error = 3 };

// Exactly 0 to 3; none otherwise.
std::optional<LogLevel> logLevelFromRaw(int raw);
// "DBG", "INF", "WRN", "ERR".
const char* logLevelLabel(LogLevel level);

namespace Log {

// Lines below this level are dropped without building their message.
inline std::atomic<LogLevel> level{LogLevel::info};

inline bool enabled(LogLevel l) {
  return static_cast<int>(l) >= static_cast<int>(level.load(std::memory_order_relaxed));
}

// Writes "[LBL] message\n" to fd 2 in one write(2) (retried on EINTR and short writes).
// Failures are not reported.
void write(LogLevel l, std::string_view message);

// The message is a callable yielding text, run only when the line is written; a plain text
// is accepted too.
template <class Message>
void emit(LogLevel l, Message&& message) {
  if (!enabled(l)) return;
  if constexpr (std::is_invocable_v<Message&>) {
    write(l, std::string(std::forward<Message>(message)()));
  } else {
    write(l, std::string_view(message));
  }
}

template <class Message>
void debug(Message&& m) {
  emit(LogLevel::debug, std::forward<Message>(m));
}
template <class Message>
void info(Message&& m) {
  emit(LogLevel::info, std::forward<Message>(m));
}
template <class Message>
void warn(Message&& m) {
  emit(LogLevel::warn, std::forward<Message>(m));
}
template <class Message>
void error(Message&& m) {
  emit(LogLevel::error, std::forward<Message>(m));
}

}  // namespace Log
}  // namespace zelto
