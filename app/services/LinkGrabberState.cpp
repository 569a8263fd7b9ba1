/*
 * Keeps the list of links in step with the text and the dropped files, and turns the ticked links
 * into downloads. Changes to either source go through parse, which rebuilds links_ and carries
 * ticks over by link text. The counts, modes and checks are derived from selected() on each call,
 * so they cannot go stale. add tests the same conditions as canAdd, then the folder, and hands
 * everything to the manager as one batch.
 */
#include "services/LinkGrabberState.hpp"

#include <unistd.h>

#include <QString>
#include <algorithm>
#include <system_error>

#include "manager/DownloadManager.hpp"
#include "manager/LinkParser.hpp"
#include "manager/TorrentSource.hpp"
#include "services/AppModel.hpp"
#include "services/DownloadFilter.hpp"

namespace zelto {

namespace {

bool contains(const std::vector<Url>& list, const Url& u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

}  // namespace

// access() fails for a missing path too, but a writable plain file passes, which is why add also
// tests for a directory.
bool LinkGrabberState::isWritableFolder(const std::filesystem::path& folder) {
  return ::access(folder.c_str(), W_OK) == 0;
}

LinkGrabberState::LinkGrabberState(AppModel& model, std::string text, WritableCheck writable)
    : model_(model),
      writable_(std::move(writable)),
      text_(std::move(text)),
      directory_(model.manager().defaultDirectory()),
      connections_(
          std::clamp(model.manager().connectionsPerDownload(), minConnections, maxConnections)) {}

void LinkGrabberState::setText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  parse();
}

void LinkGrabberState::appendDroppedText(std::string_view dropped) {
  std::string next = text_;
  if (!next.empty()) next += '\n';
  next += dropped;
  setText(std::move(next));
}

void LinkGrabberState::appendTorrentFiles(const std::vector<Url>& files) {
  for (const auto& f : files) {
    if (!contains(torrentFiles_, f)) torrentFiles_.push_back(f);
  }
  parse();
}

// Compares the listings before and after by link text. Say A and B are listed with B unticked:
// adding C ticks C and leaves B unticked. Removing B and later typing it again ticks it, since the
// parse in between no longer listed it.
void LinkGrabberState::parse() {
  std::set<std::string> previous;
  // Must be collected before links_ is replaced, or no link would count as new.
  for (const auto& l : links_) previous.insert(l.text());
  links_ = LinkParser::extract(text_);
  for (const auto& f : torrentFiles_) {
    if (!contains(links_, f)) links_.push_back(f);
  }
  std::set<std::string> listed;
  for (const auto& l : links_) listed.insert(l.text());
  std::erase_if(checked_, [&](const std::string& s) { return listed.count(s) == 0; });
  for (const auto& s : listed) {
    if (previous.count(s) == 0) checked_.insert(s);
  }
}

void LinkGrabberState::setChecked(const Url& link, bool on) {
  if (on) {
    checked_.insert(link.text());
  } else {
    checked_.erase(link.text());
  }
}

void LinkGrabberState::setConnections(int64_t n) {
  connections_ = std::clamp(n, minConnections, maxConnections);
}

// Keeps the list's order, which decides the main URL when add treats the other links as mirrors.
std::vector<Url> LinkGrabberState::selected() const {
  std::vector<Url> out;
  for (const auto& l : links_) {
    if (isChecked(l)) out.push_back(l);
  }
  return out;
}

bool LinkGrabberState::hasSelectedTorrent() const {
  auto s = selected();
  return std::any_of(s.begin(), s.end(), &TorrentSource::isTorrentSource);
}

// A ticked torrent suspends the mirrors option without clearing it, so unticking the torrent
// brings the mode back.
bool LinkGrabberState::mirrorMode() const {
  return mirrors_ && !hasSelectedTorrent() && !selected().empty();
}

int64_t LinkGrabberState::downloadCount() const {
  if (mirrorMode()) return 1;
  return static_cast<int64_t>(selected().size());
}

// Three ticked links used as mirrors count as one download and can have a checksum; as three
// separate downloads they cannot.
bool LinkGrabberState::checksumApplies() const {
  return !hasSelectedTorrent() && downloadCount() == 1;
}

std::string LinkGrabberState::normalizedChecksum() const {
  // QString::trimmed takes the Unicode white space, line breaks included.
  return QString::fromStdString(checksum_).trimmed().toLower().toStdString();
}

// A checksum that does not apply never blocks adding, whatever is typed. Otherwise it must be
// empty or 64 hex digits, the length of a SHA-256; upper case passes because normalizing has
// lower-cased it.
bool LinkGrabberState::checksumValid() const {
  if (!checksumApplies()) return true;
  std::string n = normalizedChecksum();
  if (n.empty()) return true;
  return n.size() == 64 && std::all_of(n.begin(), n.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool LinkGrabberState::canAdd() const {
  return downloadCount() != 0 && checksumValid() && !model_.isTerminating();
}

// With links listed but none ticked this is false, unlike with an empty list.
bool LinkGrabberState::showsConnections() const {
  if (links_.empty()) return true;
  auto s = selected();
  return std::any_of(s.begin(), s.end(),
                     [](const Url& u) { return !TorrentSource::isTorrentSource(u); });
}

bool LinkGrabberState::add(bool start) {
  auto chosen = selected();
  if (chosen.empty() || !checksumValid() || model_.isTerminating()) return false;

  // The user's downloads folder is made on first use; a folder chosen elsewhere is not.
  model_.manager().makeUserDownloadsFolder(directory_);
  auto folder = directory_.filePath();
  std::error_code ec;
  // The error_code overload yields false instead of throwing when the path cannot be examined, and
  // the order of the tests means writable_ sees only existing directories.
  if (!folder || !std::filesystem::is_directory(*folder, ec) || !writable_(*folder)) {
    errorMessage_ = std::string(folderError);
    return false;
  }

  std::optional<std::string> sha;
  if (checksumApplies()) {
    if (auto n = normalizedChecksum(); !n.empty()) sha = std::move(n);
  }

  // One batch: a save and a list notification per link froze the app for seconds.
  std::vector<DownloadManager::NewDownload> downloads;
  if (mirrorMode()) {
    std::vector<Url> others(chosen.begin() + 1, chosen.end());
    downloads.push_back({.url = chosen.front(),
                         .mirrors = std::move(others),
                         .directory = directory_,
                         .connections = connections_,
                         .sha256 = sha,
                         .startImmediately = start});
  } else {
    for (const auto& link : chosen) {
      std::optional<int64_t> n;
      if (!TorrentSource::isTorrentSource(link)) n = connections_;
      downloads.push_back({.url = link,
                           .directory = directory_,
                           .connections = n,
                           .sha256 = sha,
                           .startImmediately = start});
    }
  }
  model_.showAdded(model_.manager().add(std::move(downloads)));
  model_.clipboard().setLinks({});
  return true;
}

// The name falls back in steps: a link ending in "/clip.mp4" shows "clip.mp4", one with only a
// root path shows its host, and one with neither shows "download".
LinkRow linkRow(const Url& link) {
  LinkRow row;
  bool torrent = TorrentSource::isTorrentSource(link);
  std::string last = link.lastPathComponent();
  row.symbol =
      DownloadFilter::ofKind(torrent ? FileKind::torrents : FileKinds::fromFilename(last)).symbol();
  if (torrent) {
    row.name = TorrentSource::displayName(link);
  } else if (!last.empty() && last != "/") {  // a root path names nothing
    row.name = last;
  } else if (!link.host().empty()) {
    row.name = link.host();
  } else {
    row.name = "download";
  }
  row.magnet = link.scheme() == "magnet";
  row.host = link.host();
  row.tooltip = link.text();
  return row;
}

}  // namespace zelto
