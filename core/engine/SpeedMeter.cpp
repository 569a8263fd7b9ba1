/*
 * Turns successive readings of a byte counter into a smoothed rate in which a new reading weighs
 * one quarter.
 */
#include "engine/SpeedMeter.hpp"

#include <algorithm>

namespace zelto {

double SpeedMeter::sample(int64_t bytes, Clock::time_point now) {
  double dt = std::chrono::duration<double>(now - lastTime).count();
  if (dt < 0.05) return ewma;
  double rate = static_cast<double>(bytes - lastBytes) / dt;
  // A zero average counts as no history and takes the rate whole: 1000 then 2000 bytes per second
  // gives 1000, then 1250.
  ewma = ewma == 0 ? rate : 0.25 * rate + 0.75 * ewma;
  lastBytes = bytes;
  lastTime = now;
  return std::max(ewma, 0.0);
}

}  // namespace zelto
