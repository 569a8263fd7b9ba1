/*
 * Implements the model's list matching, its one-second loop and its record of torrent upload
 * limits. The constructor connects the manager and the notifier to the model, and start() posts
 * the first pass of the loop; each pass runs tick() and then sets the timer that posts the next.
 * Views ask for shown items through isShown(), which reads folded texts from a cache. Callbacks
 * that can outlast the model check a weak reference to alive_ before touching it.
 */
#include "services/AppModel.hpp"

#include <algorithm>

#include "manager/TorrentSource.hpp"
#include "services/AppModelWaits.hpp"
#include "services/AppSettings.hpp"
#include "services/SearchFold.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {

// Folded texts of the listed items, refreshed when a file name or the query changed.
struct AppModel::FoldCache {
  struct Entry {
    // The name as it was when foldedName was made, kept to notice a rename.
    std::string filename;
    QString foldedName, foldedUrl, foldedHost;
  };
  std::string querySource;
  QString query;
  std::map<Uuid, Entry> entries;

  const QString& foldedQuery(const std::string& search) {
    if (search != querySource || (query.isEmpty() && !search.empty())) {
      querySource = search;
      // Trimmed after folding, so a search of spaces alone becomes empty and isShown() lets
      // everything the filter matches through.
      query = SearchFold::fold(search).trimmed();
    }
    return query;
  }
  const Entry& entry(const DownloadItem& item) {
    // The URL and host are folded once, on insertion, which relies on an item keeping its URL
    // under the same id; the file name is compared on each call.
    auto [it, inserted] = entries.try_emplace(item.id());
    Entry& e = it->second;
    if (inserted) {
      e.foldedUrl = SearchFold::fold(item.url().text());
      e.foldedHost = SearchFold::fold(item.url().host());
      e.filename = item.filename();
      e.foldedName = SearchFold::fold(e.filename);
    } else if (e.filename != item.filename()) {
      e.filename = item.filename();
      e.foldedName = SearchFold::fold(e.filename);
    }
    return e;
  }
};

AppModel::AppModel(DownloadManager& manager, AppPorts ports)
    : manager_(manager),
      ports_(ports),
      clipboard_(ports.pasteboard),
      notifier_(ports.notifications, ports.defaults, ports.workspace),
      fold_(std::make_unique<FoldCache>()) {
  AppSettings::registerDefaults(ports_.defaults);
  // alive_ is the last member declared and so the first destroyed: a callback arriving while the
  // others go down no longer gets a lock.
  std::weak_ptr<int> alive = alive_;
  notifier_.onError = [alive, this](const std::string& text) {
    if (alive.lock()) setErrorMessage(text);
  };
  manager_.setOnCompleted([alive, this](const ItemPtr& item) {
    if (alive.lock()) notifier_.send(*item, true);
  });
  manager_.setOnFailed([alive, this](const ItemPtr& item) {
    if (alive.lock()) notifier_.send(*item, false);
  });
  listSub_ = manager_.subscribeListChanges(
      [this](const DownloadManager::ListChange& change) { onListChanged(change); });
  refreshTorrentUploadLimits();
}

AppModel::~AppModel() {
  manager_.setOnCompleted(nullptr);
  manager_.setOnFailed(nullptr);
  notifier_.onError = nullptr;
}

// --- Derived ---------------------------------------------------------------------------------

bool AppModel::isShown(const DownloadItem& item) const {
  // The filter goes first, and an empty query returns before the cache is used, so texts are
  // folded only while a search is on.
  if (!filter_.value_or(DownloadFilter::all()).matches(item)) return false;
  const QString& query = fold_->foldedQuery(search_);
  if (query.isEmpty()) return true;
  const auto& e = fold_->entry(item);
  return e.foldedName.contains(query) || e.foldedUrl.contains(query) ||
         e.foldedHost.contains(query);
}

AppModel::Items AppModel::filteredItems() const {
  Items shown;
  for (const auto& item : manager_.items()) {
    if (isShown(*item)) shown.push_back(item);
  }
  // Entries of items that left the list go with the next full walk.
  if (fold_->entries.size() > manager_.items().size()) {
    // With 5 items listed and 6 entries cached, at least one entry is stale. While there are no
    // more entries than items, a stale one may stay; lookups go by id, so it matches nothing
    // listed.
    std::set<Uuid> listed;
    for (const auto& item : manager_.items()) listed.insert(item->id());
    std::erase_if(fold_->entries, [&](const auto& e) { return !listed.count(e.first); });
  }
  return shown;
}

AppModel::Items AppModel::selectedItems() const {
  // Walks the list rather than the selection, so the id of an item that has left yields nothing
  // even before tick() prunes it.
  Items chosen;
  for (const auto& item : manager_.items()) {
    if (selection_.count(item->id())) chosen.push_back(item);
  }
  return chosen;
}

bool AppModel::canPause() const {
  return std::any_of(manager_.items().begin(), manager_.items().end(), [](const ItemPtr& i) {
    return i->isActive() || i->status() == DownloadStatus::queued;
  });
}

bool AppModel::canResume() const {
  return std::any_of(manager_.items().begin(), manager_.items().end(), [&](const ItemPtr& i) {
    auto s = i->status();
    // An item being removed still has its status, so it has to be excluded by id. A queued item
    // counts here and in canPause() alike.
    return !deleting_.count(i->id()) &&
           (s == DownloadStatus::paused || s == DownloadStatus::failed ||
            s == DownloadStatus::queued);
  });
}

bool AppModel::hasCompleted() const {
  return std::any_of(manager_.items().begin(), manager_.items().end(),
                     [](const ItemPtr& i) { return i->status() == DownloadStatus::completed; });
}

// --- Start, tick, torrent upload limits -------------------------------------------------------

void AppModel::start() {
  if (started_) return;
  started_ = true;
  notifier_.start();
  std::weak_ptr<int> alive = alive_;
  // A pass, then one second of sleep; the timer only posts the next pass, so that the timer's
  // handle is replaced outside its own callback.
  auto pass = std::make_shared<std::function<void()>>();
  // The function refers to itself weakly; a strong reference inside it would keep it alive for
  // good. loop_ is the lasting owner, so the loop ends with the model.
  std::weak_ptr<std::function<void()>> weakPass = pass;
  *pass = [alive, weakPass, this] {
    if (!alive.lock()) return;
    tick();
    // Set after tick() returns, so the time between passes is one second plus the work of the
    // pass.
    ticker_ = ports_.executor.postAfter(std::chrono::seconds(1), [alive, weakPass, this] {
      if (!alive.lock()) return;
      ports_.executor.post([weakPass] {
        if (auto p = weakPass.lock()) (*p)();
      });
    });
  };
  loop_ = pass;
  ports_.executor.post([weakPass] {
    if (auto p = weakPass.lock()) (*p)();
  });
}

void AppModel::tick() {
  refreshTorrentUploadLimits();
  history_.sample(manager_, ports_.clock.wallNow());
  clipboard_.poll(manager_, ports_.defaults.boolValue(AppSettings::watchClipboard));
  const int64_t active = manager_.activeCount();
  // With nothing active the badge gets no value rather than a 0.
  ports_.badge.set(active >= 1 ? std::optional<int64_t>(active) : std::nullopt);
  std::set<Uuid> listed;
  for (const auto& item : manager_.items()) listed.insert(item->id());
  // mutateSelection() marks the field even when nothing is erased, so selection observers hear of
  // each pass.
  mutateSelection([&](std::set<Uuid>& s) {
    std::erase_if(s, [&](const Uuid& id) { return !listed.count(id); });
  });
}

void AppModel::refreshTorrentUploadLimits() {
  std::vector<Uuid> running;
  for (const auto& item : manager_.items()) {
    if (item->isActive() && TorrentSource::isTorrentSource(item->url()))
      running.push_back(item->id());
  }
  // A running torrent keeps the limit recorded when it was first seen. With A recorded at 50 and
  // the setting now 80, a newly started B gets 80 and A stays at 50. Once A is seen stopped its
  // record goes, and a later run takes the setting of that time.
  std::map<Uuid, int64_t> kept;
  for (const auto& id : running) {
    if (auto it = torrentUploadLimits_.find(id); it != torrentUploadLimits_.end()) kept.insert(*it);
  }
  // Held to the end of the function, so that dropping old records and adding new ones count as one
  // change.
  auto batch = c_.batch();
  c_.assign(torrentUploadLimits_, std::move(kept), Field::torrentUploadLimits);
  for (const auto& id : running) {
    if (torrentUploadLimits_.count(id)) continue;
    torrentUploadLimits_[id] = manager_.torrentUploadLimitKB();
    c_.mark(Field::torrentUploadLimits);
  }
}

int64_t AppModel::torrentUploadLimit(const DownloadItem& item) const {
  // A record can outlive the run until the next refresh, so an item that is not active gets the
  // manager's limit without a look at the map.
  if (item.isActive()) {
    if (auto it = torrentUploadLimits_.find(item.id()); it != torrentUploadLimits_.end()) {
      return it->second;
    }
  }
  return manager_.torrentUploadLimitKB();
}

void AppModel::setTorrentUploadLimit(int64_t kb) {
  // Before the new value is stored: a torrent started since the last tick has no record yet, and
  // would otherwise be recorded with the new limit instead of the one in force until now.
  refreshTorrentUploadLimits();
  // Out-of-range input is moved to the nearest bound: -5 is stored as 0 and 250000 as 100000.
  manager_.setTorrentUploadLimitKB(std::clamp<int64_t>(kb, 0, 100000));
}

}  // namespace zelto
