// UTF-8 one code point at a time, done by ICU: overlong forms, surrogates and code points past
// U+10FFFF are not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::utf8 {

struct CodePoint {
  char32_t value;
  size_t length;  // bytes
};

// The code point whose sequence starts at s[i] (i < s.size()); nothing when no valid sequence
// starts there.
std::optional<CodePoint> decodeAt(std::string_view s, size_t i);

// Appends the encoding of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t scalar);

// Whether the byte continues a multi-byte sequence.
bool isTrail(char byte);

}  // namespace zelto::utf8
