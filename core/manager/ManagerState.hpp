// The content of the state file: the download list and the download settings.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/Url.hpp"
#include "manager/DownloadRecord.hpp"

namespace zelto {

struct ManagerState {
  std::vector<DownloadRecord> items;
  int64_t maxConcurrentDownloads = 3;
  int64_t connectionsPerDownload = 16;
  Url defaultDirectory;
  bool autoStart = true;
  std::optional<int64_t> torrentUploadLimitKB;  // optional on reading only
  std::optional<bool> torrentSeedAfterComplete;

  bool operator==(const ManagerState&) const = default;
};

// Reading is strict like DownloadRecord's: one bad record rejects the whole state.
void to_json(nlohmann::json& j, const ManagerState& v);
void from_json(const nlohmann::json& j, ManagerState& v);

}  // namespace zelto
