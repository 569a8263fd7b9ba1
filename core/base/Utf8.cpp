#include "base/Utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>

namespace zelto::utf8 {

std::optional<CodePoint> decodeAt(std::string_view s, size_t i) {
  // ICU counts in int32_t; one sequence's bytes are all it needs to see.
  const auto length = static_cast<int32_t>(std::min<size_t>(s.size() - i, U8_MAX_LENGTH));
  int32_t end = 0;
  UChar32 c;
  U8_NEXT(s.data() + i, end, length, c);
  if (c < 0) return std::nullopt;
  return CodePoint{static_cast<char32_t>(c), static_cast<size_t>(end)};
}

void append(std::string& out, char32_t scalar) {
  char buf[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buf, length, static_cast<UChar32>(scalar));
  out.append(buf, static_cast<size_t>(length));
}

bool isTrail(char byte) {
  return U8_IS_TRAIL(static_cast<uint8_t>(byte));
}

}  // namespace zelto::utf8
