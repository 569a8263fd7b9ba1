// The sidebar's filter: a status group or one file kind.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "services/FileKind.hpp"

namespace zelto {

class DownloadItem;

// `torrents` when the source is a magnet link or ".torrent" URL, else the kind of the file name.
FileKind kindOf(const DownloadItem& item);

class DownloadFilter {
 public:
  enum class Case { all, active, queued, paused, completed, failed, kind };

  constexpr DownloadFilter() = default;
  static constexpr DownloadFilter all() { return DownloadFilter(Case::all); }
  static constexpr DownloadFilter active() { return DownloadFilter(Case::active); }
  static constexpr DownloadFilter queued() { return DownloadFilter(Case::queued); }
  static constexpr DownloadFilter paused() { return DownloadFilter(Case::paused); }
  static constexpr DownloadFilter completed() { return DownloadFilter(Case::completed); }
  static constexpr DownloadFilter failed() { return DownloadFilter(Case::failed); }
  static constexpr DownloadFilter ofKind(FileKind k) { return DownloadFilter(Case::kind, k); }

  // all, active, queued, paused, completed, failed: the sidebar's status rows in order.
  static const std::array<DownloadFilter, 6>& statuses();

  Case which() const { return case_; }
  FileKind kind() const { return kind_; }  // meaningful for Case::kind only

  std::string title() const;
  std::string symbol() const;  // the symbol name the icon table is keyed by
  bool matches(const DownloadItem& item) const;

  bool operator==(const DownloadFilter& o) const {
    return case_ == o.case_ && (case_ != Case::kind || kind_ == o.kind_);
  }

 private:
  constexpr explicit DownloadFilter(Case c, FileKind k = FileKind::other) : case_(c), kind_(k) {}
  Case case_ = Case::all;
  FileKind kind_ = FileKind::other;
};

}  // namespace zelto

template <>
struct std::hash<zelto::DownloadFilter> {
  size_t operator()(const zelto::DownloadFilter& f) const noexcept;
};
