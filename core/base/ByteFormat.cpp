#include "base/ByteFormat.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace zelto::ByteFormat {

namespace {

// Two decimals rounded as printf rounds them, with "." whatever the process locale is.
std::string fixed2(double v) {
  char buf[400];  // enough for any double with two decimals
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

std::string twoDigits(int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string size(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return fixed2(v) + " " + units[unit];
}

std::string rate(double bytesPerSecond) {
  static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  double v = bytesPerSecond;
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return fixed2(v) + " " + units[unit];
}

std::string duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--";
  double r = std::round(seconds);
  // Beyond any real remaining time; clamped so the conversion stays defined.
  int64_t t = r >= 0x1p63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(r);
  if (t < 60) return std::to_string(t) + "s";
  if (t < 3600) return std::to_string(t / 60) + "m" + twoDigits(t % 60) + "s";
  return std::to_string(t / 3600) + "h" + twoDigits((t % 3600) / 60) + "m";
}

}  // namespace zelto::ByteFormat
