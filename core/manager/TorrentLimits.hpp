// Limits the torrent bridge and the torrent helper share, and what the bridge tells the helper
// beside its command line. Header only: the helper is a separate program and includes it
// without linking the core.
#pragma once

#include <cstdint>

namespace zelto {

// The largest ".torrent" or metadata accepted, fetched by the bridge or read by the helper.
inline constexpr int64_t maxTorrentMetadataSize = 10 * 1024 * 1024;
inline constexpr const char* torrentTooLargeText = "torrent file too large";

// The command line is the helper's whole contract, so whatever our own helper needs beyond it
// comes through the environment; another helper ignores these.
namespace torrentEnv {
// The bridge's pid, fixed while the bridge surely lives: the helper ends when its parent does.
inline constexpr const char* parentPid = "ZELTO_TORRENT_PARENT_PID";
// The top-level name an earlier transfer of this download gave its data in the folder.
inline constexpr const char* name = "ZELTO_TORRENT_NAME";
// This download's own file for what the helper keeps between runs (metadata, resume data).
inline constexpr const char* resumeFile = "ZELTO_TORRENT_RESUME";
}  // namespace torrentEnv

}  // namespace zelto
