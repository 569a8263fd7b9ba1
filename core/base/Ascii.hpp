// Text helpers for protocol and file text (headers, URLs, names, hex): ASCII only, so the
// process locale never changes what they answer. Bytes >= 0x80 are never letters or digits.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelto::ascii {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool isAlpha(char c) {
  return isUpper(c) || (c >= 'a' && c <= 'z');
}
constexpr bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
constexpr char toLower(char c) {
  return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
// 0-15 for a hexadecimal digit of either case, else -1.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  const char l = toLower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

enum class HexCase { lower, upper };

// Appends the byte as two hexadecimal digits.
inline void appendHex(std::string& out, unsigned char byte, HexCase hexCase = HexCase::lower) {
  const char* digits = hexCase == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

// Two hexadecimal digits per byte.
inline std::string hex(std::span<const unsigned char> bytes, HexCase hexCase = HexCase::lower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendHex(out, b, hexCase);
  return out;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// `s` without the leading and trailing characters found in `chars`.
constexpr std::string_view trim(std::string_view s, std::string_view chars = " \t") {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace zelto::ascii
