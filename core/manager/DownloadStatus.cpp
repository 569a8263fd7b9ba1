/*
 * Translates download states into their stored word and their shown text, and stored words back
 * into states, all from one table.
 */
#include "manager/DownloadStatus.hpp"

#include <array>
#include <utility>

namespace zelto {

namespace {
struct Entry {
  DownloadStatus status;
  std::string_view raw;
  std::string_view shown;
};
// Rows must stand in enum order, because rawValue and displayName index by the enum's number:
// paused is 3 and reads the fourth row.
constexpr std::array<Entry, 6> table{{
    {DownloadStatus::queued, "queued", "Queued"},
    {DownloadStatus::probing, "probing", "Connecting"},
    {DownloadStatus::downloading, "downloading", "Downloading"},
    {DownloadStatus::paused, "paused", "Paused"},
    {DownloadStatus::completed, "completed", "Completed"},
    {DownloadStatus::failed, "failed", "Failed"},
}};
}  // namespace

std::string_view rawValue(DownloadStatus s) {
  return table[static_cast<size_t>(s)].raw;
}

std::string_view displayName(DownloadStatus s) {
  return table[static_cast<size_t>(s)].shown;
}

std::optional<DownloadStatus> downloadStatusFromRaw(std::string_view raw) {
  for (const auto& e : table) {
    if (e.raw == raw) return e.status;
  }
  return std::nullopt;
}

}  // namespace zelto
