// The next name tried when a name is taken in a folder: "report (1).odt", "Photos (1)". Header
// only, so that the torrent helper, a separate program, numbers its names as downloads do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::names {

// The length of the longest prefix of at most maxBytes that ends at a code point boundary.
inline size_t utf8PrefixLength(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s.size();
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

inline std::string cutUtf8(std::string_view s, size_t maxBytes) {
  return std::string(s.substr(0, utf8PrefixLength(s, maxBytes)));
}

// "stem (n).ext" within maxBytes: the stem is cut first; an extension too long to keep is cut
// together with the stem. A leading dot starts no extension; keepExtension false (a folder)
// puts the number at the end.
inline std::string numberedName(std::string_view name, int n, size_t maxBytes,
                                bool keepExtension = true) {
  std::string_view stem = name, ext;
  size_t dot = name.rfind('.');
  if (keepExtension && dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  std::string tag = " (" + std::to_string(n) + ")";
  if (!ext.empty() && tag.size() + 1 + ext.size() < maxBytes) {
    std::string tail = tag + "." + std::string(ext);
    return cutUtf8(stem, maxBytes - tail.size()) + tail;
  }
  return cutUtf8(name, maxBytes - tag.size()) + tag;
}

}  // namespace zelto::names
