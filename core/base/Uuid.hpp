// Identity of a download: a random (version 4) UUID, written in upper case as Foundation does.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  // From the kernel's random source; never fails (it waits for the pool at early boot).
  static Uuid random();
  // The 8-4-4-4-12 hexadecimal form, either case.
  static std::optional<Uuid> parse(std::string_view text);

  std::string text() const;  // upper case
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace zelto

template <>
struct std::hash<zelto::Uuid> {
  size_t operator()(const zelto::Uuid& u) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
