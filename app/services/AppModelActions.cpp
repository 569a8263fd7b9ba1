// Link intake and per-item actions.
#include <filesystem>
#include <utility>

#include "manager/LinkParser.hpp"
#include "manager/TorrentSource.hpp"
#include "services/AppModel.hpp"

namespace zelto {

namespace fs = std::filesystem;

// --- Link intake -------------------------------------------------------------------------------

void AppModel::handleURL(const Url& url) {
  handleURLs({url});
}

void AppModel::handleURLs(const std::vector<Url>& urls) {
  if (isTerminating_) return;
  // The links of every URL in a row join one batch: a launch forwarding thousands of magnets
  // costs one save, not one per link. Anything else first adds what came before it.
  std::vector<DownloadManager::NewDownload> batch;
  auto addBatch = [&] {
    if (!batch.empty()) showAdded(manager_.add(std::exchange(batch, {})));
  };
  for (const Url& url : urls) {
    const std::string scheme = url.scheme();
    if (scheme == "magnet") {
      batch.push_back({.url = url});
    } else if (url.isFile() && TorrentSource::isTorrentSource(url)) {
      addBatch();
      openTorrentFiles({url}, std::nullopt);
    } else if (scheme == "zelto" && url.hasAuthority() && url.host() == "wake") {
      addBatch();
      manager_.ingestInbox();
    } else if (scheme == "zelto" && url.hasAuthority() && url.host() == "add") {
      // Each value is decoded exactly once: "%26" inside a link stays part of that link.
      std::string joined;
      bool first = true;
      for (const auto& item : url.queryItems()) {
        if (item.name != "url" || !item.value) continue;
        if (!first) joined += '\n';
        joined += *item.value;
        first = false;
      }
      auto links = LinkParser::extract(joined);
      if (links.empty()) {
        setErrorMessage("The add link contains no valid HTTP, HTTPS, or magnet links.");
        continue;
      }
      for (const auto& link : links) batch.push_back({.url = link});
    } else {
      setErrorMessage("This link is not a supported Zelto add link.");
    }
  }
  addBatch();
}

bool AppModel::openTorrentFiles(const std::vector<Url>& urls, std::optional<Url> directory) {
  if (isTerminating_) return false;
  std::vector<DownloadManager::NewDownload> downloads;
  for (const auto& url : urls) {
    if (url.isFile() && TorrentSource::isTorrentSource(url))
      downloads.push_back({.url = url, .directory = directory});
  }
  if (downloads.empty()) return false;
  showAdded(manager_.add(std::move(downloads)));
  return true;
}

void AppModel::chooseTorrentFiles(std::optional<Url> directory, std::function<void()> onOpened) {
  if (isTerminating_) return;
  std::weak_ptr<int> alive = alive_;
  // The download folder, where a browser leaves the ".torrent" files it fetched; not the
  // process's working folder, where a dialog without a start opens.
  const fs::path start = directory.value_or(manager_.defaultDirectory()).filePath().value_or("");
  ports_.files.chooseTorrents(start, [alive, this, directory = std::move(directory),
                                      onOpened = std::move(onOpened)](std::vector<Url> chosen) {
    if (!alive.lock()) return;
    if (openTorrentFiles(chosen, directory) && onOpened) onOpened();
  });
}

void AppModel::showGrabber(std::optional<std::string> text) {
  if (isTerminating_ || grabber_) return;
  // A given text wins even when it is empty; the clipboard is read only for nullopt.
  std::string initial = text ? *text : ports_.pasteboard.text().value_or("");
  // Text without a usable link opens the sheet blank, while text with at least one is kept whole,
  // surrounding words included.
  if (LinkParser::extract(initial).empty()) initial.clear();
  setGrabber(LinkGrabberRequest{Uuid::random(), std::move(initial)});
}

void AppModel::showAdded(const Items& added) {
  refreshTorrentUploadLimits();
  // The filter and search are reset first, as either could hide the new items about to be
  // selected.
  setFilter(DownloadFilter::all());
  setSearch("");
  std::set<Uuid> ids;
  for (const auto& item : added) {
    if (item) ids.insert(item->id());
  }
  setSelection(std::move(ids));
}

// --- Per-item actions --------------------------------------------------------------------------

void AppModel::toggle(const Items& items) {
  if (isTerminating_) return;
  // Both sides as batches: one save and one scheduler pass however many are chosen.
  Items stop, go;
  for (const auto& item : items) {
    if (deleting_.count(item->id())) continue;
    switch (item->status()) {
      case DownloadStatus::probing:
      case DownloadStatus::downloading:
      case DownloadStatus::queued:
        stop.push_back(item);
        break;
      case DownloadStatus::paused:
      case DownloadStatus::failed:
        go.push_back(item);
        break;
      case DownloadStatus::completed:
        break;
    }
  }
  if (!stop.empty()) manager_.pause(stop);
  if (!go.empty()) resume(go);
}

void AppModel::resume(const Items& items) {
  if (isTerminating_) return;
  Items chosen;
  for (const auto& item : items) {
    if (deleting_.count(item->id())) continue;
    if (!item->isActive()) {
      // Its next run records the limit current then.
      torrentUploadLimits_.erase(item->id());
      c_.mark(Field::torrentUploadLimits);
    }
    // The manager resumes paused and failed items only; a queued one is saved and scheduled too.
    if (item->status() == DownloadStatus::queued) item->setStatus(DownloadStatus::paused);
    chosen.push_back(item);
  }
  manager_.resume(chosen);
  refreshTorrentUploadLimits();
}

void AppModel::resumeAll() {
  // The walk over the manager's list ends before resume changes any status.
  Items chosen;
  for (const auto& item : manager_.items()) {
    auto s = item->status();
    if (s == DownloadStatus::queued || s == DownloadStatus::paused || s == DownloadStatus::failed) {
      chosen.push_back(item);
    }
  }
  resume(chosen);
}

void AppModel::primaryAction(const std::set<Uuid>& ids) {
  Items chosen;
  for (const auto& item : manager_.items()) {
    if (ids.count(item->id())) chosen.push_back(item);
  }
  Items others;
  for (const auto& item : chosen) {
    if (item->status() == DownloadStatus::completed) {
      open(*item);
    } else {
      others.push_back(item);
    }
  }
  // Together, so that Return on a long selection saves once.
  toggle(others);
}

void AppModel::open(const DownloadItem& item) {
  if (item.status() != DownloadStatus::completed || !item.destination()) return;
  auto path = item.destination()->filePath();
  // An opener reports only that it started, so a missing file is caught here first.
  std::error_code ec;
  if (!path || !fs::exists(*path, ec) || !ports_.workspace.open(*path)) {
    setErrorMessage("Could not open " + item.filename() +
                    ". The file may have been moved or removed.");
  }
}

void AppModel::copy(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  if (!ports_.pasteboard.setText(joined)) setErrorMessage("Could not copy to the clipboard.");
}

void AppModel::reveal(const Items& items) {
  std::vector<fs::path> paths;
  for (const auto& item : items) {
    std::optional<fs::path> chosen;
    std::error_code ec;
    if (item->destination()) {
      if (auto dest = item->destination()->filePath()) {
        // The suffix is appended to the whole name, not swapped for the extension: a.iso becomes
        // a.iso.part. The finished file is preferred when both exist.
        fs::path part = dest->string() + ".part";
        if (fs::exists(*dest, ec)) {
          chosen = *dest;
        } else if (fs::exists(part, ec)) {
          chosen = part;
        }
      }
    }
    // With neither file on disk, or no destination yet, the item's folder is shown instead,
    // without a check that it exists.
    if (!chosen) chosen = item->directory().filePath();
    if (chosen) paths.push_back(*chosen);
  }
  ports_.workspace.reveal(paths);
}

}  // namespace zelto
