// Limits the torrent bridge and the torrent helper share. Header only: the helper is a
// separate program and includes it without linking the core.
#pragma once

#include <cstdint>

namespace zelto {

// The largest ".torrent" or metadata accepted, fetched by the bridge or read by the helper.
inline constexpr int64_t maxTorrentMetadataSize = 10 * 1024 * 1024;
inline constexpr const char* torrentTooLargeText = "torrent file too large";

}  // namespace zelto
