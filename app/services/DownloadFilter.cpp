/*
 * Sorts downloads into file kinds and gives a filter its title, its symbol name and its test for
 * membership. Status groups take their texts from a table indexed by the filter's case, and kind
 * symbols come from one indexed by the file kind, so both tables depend on the enum order.
 * Matching reads the item's state at each call and stores nothing.
 */
#include "services/DownloadFilter.hpp"

#include <iterator>

#include "manager/DownloadItem.hpp"
#include "manager/TorrentSource.hpp"

namespace zelto {

FileKind kindOf(const DownloadItem& item) {
  // Tested before the name, so a torrent source counts as `torrents` whatever extension its file
  // name has.
  if (TorrentSource::isTorrentSource(item.url())) return FileKind::torrents;
  return FileKinds::fromFilename(item.filename());
}

const std::array<DownloadFilter, 6>& DownloadFilter::statuses() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::array<DownloadFilter, 6> list = {all(),    active(),    queued(),
                                                     paused(), completed(), failed()};
  return list;
}

namespace {

struct Named {
  const char* title;
  const char* symbol;
};
// The status groups, in the order of DownloadFilter::Case.
constexpr Named statusGroups[] = {
    {"All", "tray.full"},
    {"Active", "arrow.down.circle"},
    {"Queued", "clock"},
    {"Paused", "pause.circle"},
    {"Completed", "checkmark.circle"},
    {"Failed", "exclamationmark.circle"},
};
// The kinds' symbols, in the order of FileKind.
constexpr const char* kindSymbols[] = {"film",
                                       "waveform",
                                       "archivebox",
                                       "doc.text",
                                       "externaldrive",
                                       "photo",
                                       "point.3.connected.trianglepath.dotted",
                                       "doc"};
// `kind` comes last, so its value 6 equals the number of status rows. The asserts catch a missing
// row, not two swapped ones.
static_assert(std::size(statusGroups) == static_cast<size_t>(DownloadFilter::Case::kind));
static_assert(std::size(kindSymbols) == FileKinds::all.size());

}  // namespace

std::string DownloadFilter::title() const {
  // `kind` has no row in statusGroups: index 6 would read past its end.
  if (case_ == Case::kind) return std::string(FileKinds::rawValue(kind_));
  return statusGroups[static_cast<size_t>(case_)].title;
}

std::string DownloadFilter::symbol() const {
  if (case_ == Case::kind) return kindSymbols[static_cast<size_t>(kind_)];
  return statusGroups[static_cast<size_t>(case_)].symbol;
}

bool DownloadFilter::matches(const DownloadItem& item) const {
  switch (case_) {
    case Case::all:
      return true;
    case Case::active:
      return item.isActive();
    case Case::queued:
      return item.status() == DownloadStatus::queued;
    case Case::paused:
      return item.status() == DownloadStatus::paused;
    case Case::completed:
      return item.status() == DownloadStatus::completed;
    case Case::failed:
      return item.status() == DownloadStatus::failed;
    case Case::kind:
      return kindOf(item) == kind_;
  }
  return false;
}

}  // namespace zelto

size_t std::hash<zelto::DownloadFilter>::operator()(const zelto::DownloadFilter& f) const noexcept {
  size_t h = static_cast<size_t>(f.which());
  // Mixed in only where operator== compares it, so equal filters hash alike: failed gives 5, a
  // kind 6 * 31 = 186 plus its name's hash.
  if (f.which() == zelto::DownloadFilter::Case::kind) {
    h = h * 31 + std::hash<std::string_view>{}(zelto::FileKinds::rawValue(f.kind()));
  }
  return h;
}
