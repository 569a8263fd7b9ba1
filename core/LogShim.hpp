// Until the logger lands: the same calls, written straight to standard error.
#pragma once

#if __has_include("Log.hpp")
#include "Log.hpp"
#else
#include <unistd.h>

#include <string>

namespace zelto::Log {
template <class Message>
void warn(Message&& m) {
  std::string line = "[WRN] " + std::string(m()) + "\n";
  (void)!::write(2, line.data(), line.size());
}
template <class Message>
void debug(Message&&) {}
}  // namespace zelto::Log
#endif
