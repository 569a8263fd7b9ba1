// Pure tests that tell a magnet link or ".torrent" source from an HTTP download, and the
// provisional name of a torrent; the torrent bridge and every other part share them.
#pragma once

#include <string>

#include "base/Url.hpp"

namespace zelto::TorrentSource {

// The scheme is "magnet", or the path extension is "torrent" (both without regard to case).
bool isTorrentSource(const Url& url);
// A magnet's first non-empty "dn" value, else "magnet link"; any other URL's last path
// component.
std::string displayName(const Url& url);

}  // namespace zelto::TorrentSource
