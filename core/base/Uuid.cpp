/*
 * Creates, reads and writes UUIDs as 16 raw bytes in the order of their text form. Both random and
 * parse fill a local value and return it only when all its bytes are set.
 */
#include "base/Uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "base/Ascii.hpp"

namespace zelto {

Uuid Uuid::random() {
  Uuid u;
  size_t got = 0;
  while (got < u.bytes_.size()) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // where it stopped.
    ssize_t n = getrandom(u.bytes_.data() + got, u.bytes_.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  u.bytes_[6] = static_cast<uint8_t>((u.bytes_[6] & 0x0f) | 0x40);  // version 4
  u.bytes_[8] = static_cast<uint8_t>((u.bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

namespace {
bool isDashPosition(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // The groups between dashes have even lengths, so a pair never straddles a dash, and the last
    // one starts at 34, keeping i + 1 within the text.
    int hi = ascii::hexValue(text[i]);
    int lo = ascii::hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes_[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string Uuid::text() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    ascii::appendHex(out, bytes_[i], ascii::HexCase::upper);
  }
  return out;
}

}  // namespace zelto
