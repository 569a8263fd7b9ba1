// An absolute time as the state file stores it: seconds since 2001-01-01 00:00:00 UTC, so that
// a saved date reads back exactly.
#pragma once

#include <chrono>
#include <compare>

namespace zelto {

struct Date {
  static constexpr double referenceToUnixEpoch = 978307200.0;

  double sinceReferenceDate = 0;

  static Date now() {
    auto unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return {unix.count() - referenceToUnixEpoch};
  }
  double sinceUnixEpoch() const { return sinceReferenceDate + referenceToUnixEpoch; }

  auto operator<=>(const Date&) const = default;
};

}  // namespace zelto
