// The limits given to one torrent transfer.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace zelto {

struct TorrentOptions {
  int64_t uploadLimitKB = 0;
  int64_t downloadLimitKB = 0;  // 0: no download limit handed to the helper
  bool seedAfterComplete = false;

  TorrentOptions() = default;
  // Negative limits become 0, each on its own.
  TorrentOptions(int64_t uploadLimitKB, int64_t downloadLimitKB, bool seedAfterComplete);

  bool operator==(const TorrentOptions&) const = default;
};

void to_json(nlohmann::json& j, const TorrentOptions& v);
void from_json(const nlohmann::json& j, TorrentOptions& v);

}  // namespace zelto
