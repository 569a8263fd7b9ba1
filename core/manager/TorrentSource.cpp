#include "manager/TorrentSource.hpp"

#include <algorithm>
#include <cctype>

namespace zelto::TorrentSource {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

bool isTorrentSource(const Url& url) {
  if (url.scheme() == "magnet") return true;
  return lower(url.pathExtension()) == "torrent";
}

std::string displayName(const Url& url) {
  if (url.scheme() == "magnet") {
    for (const auto& item : url.queryItems()) {
      if (item.name == "dn") {
        if (item.value && !item.value->empty()) return *item.value;
        break;
      }
    }
    return "magnet link";
  }
  return url.lastPathComponent();
}

}  // namespace zelto::TorrentSource
