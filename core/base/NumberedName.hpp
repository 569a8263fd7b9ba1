// The next name tried when a name is taken in a folder: "report (1).odt", "Photos (1)". Header
// only, so that the torrent helper, a separate program, names its collisions the same way.
#pragma once

#include <cstddef>
#include <string>

namespace zelto {

// Cuts at a UTF-8 character boundary so the name stays valid text.
inline std::string cutUtf8(std::string s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// name with " (n)" before its extension (a leading dot starts none), or at its end when
// keepExtension is false (a folder); at most maxBytes bytes.
inline std::string numberedName(const std::string& name, int n, size_t maxBytes,
                                bool keepExtension = true) {
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  if (keepExtension && dot != std::string::npos && dot != 0 && dot + 1 != name.size()) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  std::string tag = " (" + std::to_string(n) + ")";
  if (!ext.empty() && tag.size() + 1 + ext.size() < maxBytes) {
    std::string tail = tag + "." + ext;
    return cutUtf8(stem, maxBytes - tail.size()) + tail;
  }
  // An extension too long to keep is cut together with the stem.
  return cutUtf8(name, maxBytes - tag.size()) + tag;
}

}  // namespace zelto
