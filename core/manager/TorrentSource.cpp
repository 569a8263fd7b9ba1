/*
 * Recognises a torrent and names it from the URL text alone.
 */
#include "manager/TorrentSource.hpp"

#include <algorithm>

#include "base/Ascii.hpp"

namespace zelto::TorrentSource {

bool isTorrentSource(const Url& url) {
  if (url.scheme() == "magnet") return true;
  return ascii::lower(url.pathExtension()) == "torrent";
}

std::string displayName(const Url& url) {
  if (url.scheme() == "magnet") {
    for (const auto& item : url.queryItems()) {
      if (item.name == "dn") {
        // The first "dn" decides: with "dn=&dn=a" the search ends at the empty one and the name is
        // "magnet link".
        if (item.value && !item.value->empty()) return *item.value;
        break;
      }
    }
    return "magnet link";
  }
  return url.lastPathComponent();
}

}  // namespace zelto::TorrentSource
