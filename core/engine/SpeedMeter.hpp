// The exponentially weighted transfer-rate meter of one segmented transfer.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelto {

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  SpeedMeter(int64_t bytes, Clock::time_point now) : lastBytes(bytes), lastTime(now) {}

  // The rate in bytes per second, never negative. Samples closer than 50 ms to the last
  // accepted one change nothing.
  double sample(int64_t bytes, Clock::time_point now);

  int64_t lastBytes;
  Clock::time_point lastTime;
  // May go below zero when the byte count falls (a single stream starting over).
  double ewma = 0;
};

}  // namespace zelto
