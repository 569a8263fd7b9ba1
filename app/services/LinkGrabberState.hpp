// The add-links sheet without its widgets: the text and the links found in it, the ticks, the
// options, the values derived from them, and adding the ticked links as downloads.
// Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.hpp"

namespace zelto {

class AppModel;

class LinkGrabberState {
 public:
  // Whether the user may write into a folder; really access(W_OK), a seam because tests run
  // as root, for whom every folder is writable.
  using WritableCheck = std::function<bool(const std::filesystem::path&)>;
  static bool isWritableFolder(const std::filesystem::path& folder);

  static constexpr int64_t minConnections = 1;
  static constexpr int64_t maxConnections = 64;
  static constexpr std::string_view folderError =
      "Choose an existing folder you have permission to write to.";

  // The folder and connection count are the manager's defaults of this moment; later changes
  // of the defaults leave an open sheet alone. Call parse() once the sheet is on screen.
  LinkGrabberState(AppModel& model, std::string text,
                   WritableCheck writable = &LinkGrabberState::isWritableFolder);

  const std::string& text() const { return text_; }
  // A different text is parsed at once.
  void setText(std::string text);
  // Dropped text lands at the end, after one line feed when the text was not empty.
  void appendDroppedText(std::string_view dropped);
  // Dropped ".torrent" files join the list once each, then the list is parsed again.
  void appendTorrentFiles(const std::vector<Url>& files);

  // Links of the text (magnets first), then the dropped files not among them; each once.
  const std::vector<Url>& links() const { return links_; }
  const std::vector<Url>& torrentFiles() const { return torrentFiles_; }
  // A new link is ticked, a link that stays keeps its tick, one that left and came back is new.
  void parse();

  bool isChecked(const Url& link) const { return checked_.count(link.text()) > 0; }
  void setChecked(const Url& link, bool on);

  const Url& directory() const { return directory_; }
  void setDirectory(Url folder) { directory_ = std::move(folder); }
  int64_t connections() const { return connections_; }
  void setConnections(int64_t n);  // clamped to 1...64
  bool mirrors() const { return mirrors_; }
  void setMirrors(bool on) { mirrors_ = on; }
  const std::string& checksum() const { return checksum_; }
  void setChecksum(std::string s) { checksum_ = std::move(s); }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  void setErrorMessage(std::string message) { errorMessage_ = std::move(message); }

  // --- Derived, computed on every call ------------------------------------------------------
  std::vector<Url> selected() const;
  bool hasSelectedTorrent() const;
  bool mirrorMode() const;
  int64_t downloadCount() const;
  bool checksumApplies() const;
  // Trimmed of white space and line breaks, lower-cased.
  std::string normalizedChecksum() const;
  bool checksumValid() const;
  bool canAdd() const;
  // The connections row: nothing listed yet, or some ticked link is an HTTP download.
  bool showsConnections() const;

  // Adds the ticked links (queued when start, else paused), hands them to the model's
  // after-add step and clears the offered clipboard links. True when the sheet is to close;
  // false when nothing could be added or the folder failed its check (errorMessage set).
  bool add(bool start);

 private:
  AppModel& model_;
  WritableCheck writable_;
  std::string text_;
  std::vector<Url> links_;
  std::vector<Url> torrentFiles_;
  std::set<std::string> checked_;
  Url directory_;
  int64_t connections_;
  bool mirrors_ = false;
  std::string checksum_;
  std::optional<std::string> errorMessage_;
};

// What one row of the sheet's list shows for a link.
struct LinkRow {
  std::string symbol;  // the file-kind symbol name
  std::string name;
  bool magnet = false;  // the "magnet" badge
  std::string host;
  std::string tooltip;  // the link itself
  bool operator==(const LinkRow&) const = default;
};
LinkRow linkRow(const Url& link);

}  // namespace zelto
