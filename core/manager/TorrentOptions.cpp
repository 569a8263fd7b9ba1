/*
 * Clamps a torrent's limits on construction and carries them to and from JSON; reading goes
 * through the same constructor, so negative limits in the JSON also become 0.
 */
#include "manager/TorrentOptions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace zelto {

TorrentOptions::TorrentOptions(int64_t uploadLimitKB, int64_t downloadLimitKB,
                               bool seedAfterComplete)
    : uploadLimitKB(std::max<int64_t>(uploadLimitKB, 0)),
      downloadLimitKB(std::max<int64_t>(downloadLimitKB, 0)),
      seedAfterComplete(seedAfterComplete) {}

void to_json(nlohmann::json& j, const TorrentOptions& v) {
  j = nlohmann::json{{"uploadLimitKB", v.uploadLimitKB},
                     {"downloadLimitKB", v.downloadLimitKB},
                     {"seedAfterComplete", v.seedAfterComplete}};
}

void from_json(const nlohmann::json& j, TorrentOptions& v) {
  // A missing key or a string in place of a number throws before v is assigned, so v keeps its old
  // value.
  v = TorrentOptions(j.at("uploadLimitKB").get<int64_t>(), j.at("downloadLimitKB").get<int64_t>(),
                     j.at("seedAfterComplete").get<bool>());
}

}  // namespace zelto
