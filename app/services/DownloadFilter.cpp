#include "services/DownloadFilter.hpp"

#include "manager/DownloadItem.hpp"
#include "manager/TorrentSource.hpp"

namespace zelto {

FileKind kindOf(const DownloadItem& item) {
  if (TorrentSource::isTorrentSource(item.url())) return FileKind::torrents;
  return FileKinds::fromFilename(item.filename());
}

const std::array<DownloadFilter, 6>& DownloadFilter::statuses() {
  static const std::array<DownloadFilter, 6> list = {all(),    active(),    queued(),
                                                     paused(), completed(), failed()};
  return list;
}

std::string DownloadFilter::title() const {
  switch (case_) {
    case Case::all:
      return "All";
    case Case::active:
      return "Active";
    case Case::queued:
      return "Queued";
    case Case::paused:
      return "Paused";
    case Case::completed:
      return "Completed";
    case Case::failed:
      return "Failed";
    case Case::kind:
      return std::string(FileKinds::rawValue(kind_));
  }
  return {};
}

std::string DownloadFilter::symbol() const {
  switch (case_) {
    case Case::all:
      return "tray.full";
    case Case::active:
      return "arrow.down.circle";
    case Case::queued:
      return "clock";
    case Case::paused:
      return "pause.circle";
    case Case::completed:
      return "checkmark.circle";
    case Case::failed:
      return "exclamationmark.circle";
    case Case::kind:
      break;
  }
  switch (kind_) {
    case FileKind::video:
      return "film";
    case FileKind::audio:
      return "waveform";
    case FileKind::archives:
      return "archivebox";
    case FileKind::documents:
      return "doc.text";
    case FileKind::applications:
      return "externaldrive";
    case FileKind::images:
      return "photo";
    case FileKind::torrents:
      return "point.3.connected.trianglepath.dotted";
    case FileKind::other:
      return "doc";
  }
  return "doc";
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
  if (f.which() == zelto::DownloadFilter::Case::kind) {
    h = h * 31 + std::hash<std::string_view>{}(zelto::FileKinds::rawValue(f.kind()));
  }
  return h;
}
