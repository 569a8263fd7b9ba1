// The state of one download.
#pragma once

#include <optional>
#include <string_view>

namespace zelto {

enum class DownloadStatus { queued, probing, downloading, paused, completed, failed };

// "queued", "probing", ...: the word stored in the state file.
std::string_view rawValue(DownloadStatus s);
// Exactly one of the six raw words (case-sensitive, no trimming); none otherwise.
std::optional<DownloadStatus> downloadStatusFromRaw(std::string_view raw);
// "Queued", "Connecting", "Downloading", "Paused", "Completed", "Failed".
std::string_view displayName(DownloadStatus s);
// Probing or downloading.
constexpr bool isActive(DownloadStatus s) {
  return s == DownloadStatus::probing || s == DownloadStatus::downloading;
}

}  // namespace zelto
