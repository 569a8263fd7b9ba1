/*
 * Keeps an ordered list of downloads on the main thread and carries them from queued to completed,
 * paused or failed, with the transfers on threads of their own. Changes to the list are saved
 * through persist(), and schedule() fills free slots by calling start(), which ends in
 * launchRun(). A runner thread does not touch items: it posts didStart, didProgress and didEnd to
 * the main thread, tagged with the id and token of its run, and posts of a run that is no longer
 * current are dropped. An entry in runs_ lasts from start() to didEnd(), even when its item leaves
 * the list before that.
 */
#include "manager/DownloadManager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/Log.hpp"
#include "engine/FileNaming.hpp"
#include "engine/TransferError.hpp"
#include "manager/DownloadFiles.hpp"
#include "manager/LinkParser.hpp"
#include "manager/StateFile.hpp"
#include "manager/TorrentSource.hpp"
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;

// What a runner thread learnt, readable by the end handler and by the destructor, which
// cannot wait for posts that will never run.
struct DownloadManager::RunFacts {
  // Guards both fields below: the runner thread writes them while the main thread may be reading.
  std::mutex mutex;
  // Empty until the runner has named a path; readers then fall back on the path noted when the
  // item was removed.
  std::optional<fs::path> destination;
  // Set only after the transfer has returned, so a run that threw leaves it false.
  bool succeeded = false;
};

// How one run ended, handed to didEnd(). A set `result` means success and outranks the other two
// fields; without it, `cancelled` helps to tell a pause from a failure and `description` becomes
// the error text.
struct DownloadManager::Outcome {
  std::optional<DownloadResult> result;
  bool cancelled = false;
  std::string description;
};

namespace {

// What every HTTP download started here asks of the engine.
constexpr int64_t kMinSegmentBytes = 1 << 20;
constexpr int64_t kMaxRetries = 12;
constexpr double kRequestTimeoutSeconds = 20.0;
constexpr bool kDynamicSplit = true;
constexpr bool kResume = true;

// Empty when the URL has no local path; startHttp() and startTorrent() turn a missing folder into
// a failed run.
std::optional<fs::path> localPath(const Url& url) {
  return url.filePath();
}

// The name a torrent's earlier transfer gave its data in `folder`, as its destination records
// it; "" when it has none (never started, or stopped before the helper named it).
std::string recordedTorrentName(const DownloadItem& item, const fs::path& folder) {
  auto dest = item.destination() ? localPath(*item.destination()) : std::nullopt;
  if (!dest) return {};
  std::string name = dest->filename().string();
  auto expected = appendComponent(folder, name);
  // The path is rebuilt from the folder and the name and must match the record. With folder /d, a
  // destination /d/film gives "film"; the placeholder /d that start() sets gives the name "d", the
  // rebuilt path /d/d does not match, and the result is "".
  return expected && expected->lexically_normal() == dest->lexically_normal() ? name : "";
}

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// not be null. TransferError is tried first, so that its own description is used rather than a
// general what().
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const TransferError& t) {
    return t.description();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// Anything but a TransferError that reports a cancellation counts as a failure here. A run that is
// stopped but throws something else is still recognised in didEnd(), through pausing_.
bool isCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const TransferError& t) {
    return t.isCancelled();
  } catch (...) {
    return false;
  }
}

}  // namespace

// --- Construction ------------------------------------------------------------------------------

DownloadManager::DownloadManager(MainExecutor& executor, std::shared_ptr<RunnerFactory> runners,
                                 std::shared_ptr<CredentialStore> credentials, const Paths& paths,
                                 std::optional<Url> defaultDirectory)
    : executor_(executor),
      runnerFactory_(std::move(runners)),
      cookies_(std::move(credentials), executor),
      storeFile_(defaultStoreURL(paths)) {
  assertMainThread();
  // writer_ exists exactly when storeFile_ does; persist() checks only storeFile_ before it uses
  // the writer.
  if (storeFile_) writer_ = std::make_unique<StateWriter>(*storeFile_);
  // Without a data folder this stays empty and torrents run with an empty resume path.
  if (paths.dataDir) torrentResumeDir_ = *paths.dataDir / "torrents";
  if (defaultDirectory) {
    defaultDirectory_ = *defaultDirectory;
  } else {
    // This folder is a fallback: load() replaces it with the saved one when the state file can be
    // read.
    defaultDirectory_ =
        Url::fromFilePath(paths.downloadsDir.empty() ? paths.homeDir : paths.downloadsDir);
  }
  userDownloads_ = paths.downloadsDir;
  // The order matters. load() may change the default folder that the next line creates, and the
  // inbox comes last so that its jobs are compared with the loaded list rather than an empty one.
  load();
  makeUserDownloadsFolder(defaultDirectory_);
  schedule();
  startInbox(paths);
}

// Creates `folder` only when it is the user's own downloads folder; another missing folder is left
// missing and gives false. True means that the folder exists on return.
bool DownloadManager::makeUserDownloadsFolder(const Url& folder) {
  assertMainThread();
  auto path = folder.filePath();
  if (!path || userDownloads_.empty()) return false;
  // Joining "" adds a trailing separator, so "/a/Downloads" and "/a/Downloads/" compare equal. The
  // comparison is by text alone and does not resolve symbolic links.
  auto normal = [](const fs::path& p) { return (p / "").lexically_normal(); };
  if (normal(*path) != normal(userDownloads_)) return false;
  std::error_code ec;
  if (fs::is_directory(*path, ec)) return true;
  fs::create_directories(*path, ec);
  if (ec) {
    Log::warn([&] {
      return "cannot create the downloads folder " + path->string() + ": " + ec.message();
    });
    return false;
  }
  return fs::is_directory(*path, ec);
}

DownloadManager::~DownloadManager() {
  // All runs are told to stop before the first join, so the threads wind down side by side and the
  // wait is about that of the slowest, not the sum of all.
  for (auto& [id, run] : runs_) {
    if (run.http) run.http->cancel();
    if (run.torrent) run.torrent->cancel();
  }
  // Joining comes before the files are deleted, since a running transfer could write them again,
  // and before runs_ is destroyed, since destroying a joinable std::thread ends the process.
  for (auto& [id, run] : runs_) {
    if (run.thread.joinable()) run.thread.join();
  }
  // The end posts will never run; the facts tell what the transfers did.
  for (auto& [id, pending] : pendingDeletions_) {
    auto run = runs_.find(id);
    std::optional<fs::path> destination = pending.destination;
    bool succeeded = false;
    if (run != runs_.end() && run->second.facts) {
      std::lock_guard lock(run->second.facts->mutex);
      // A path learnt by the runner is newer than the one noted at removal and replaces it.
      if (run->second.facts->destination) destination = run->second.facts->destination;
      succeeded = run->second.facts->succeeded;
    }
    if (destination) {
      deleteDownloadFiles(pending.directory, *destination, succeeded || pending.withDestination);
    }
  }
}

// --- List operations ---------------------------------------------------------------------------

DownloadManager::ItemPtr DownloadManager::item(const Uuid& id) const {
  // Null when the id is not in the list. The handlers of runner posts rely on this to notice that
  // the item was removed in the meantime.
  assertMainThread();
  for (const auto& i : items_) {
    if (i->id() == id) return i;
  }
  return nullptr;
}

// The first source that applies wins: the caller's hint, the torrent's display name, the file name
// in the URL, the host, and at last "download". The name is provisional, since didStart() and
// didStartTorrent() replace it with the one the transfer really uses.
std::string DownloadManager::nameFor(const Url& url, const std::optional<std::string>& hint) const {
  if (hint) return FileNaming::sanitize(*hint);
  if (TorrentSource::isTorrentSource(url)) return TorrentSource::displayName(url);
  if (auto name = FileNaming::filename(url)) return FileNaming::sanitize(*name);
  std::string host = url.host();
  return host.empty() ? "download" : host;
}

DownloadRecord DownloadManager::newRecord(NewDownload d) const {
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = d.url;
  r.mirrors = std::move(d.mirrors);
  // The default folder and connection count are copied into the record now, so changing those
  // settings later leaves existing downloads as they are.
  r.directory = d.directory ? *d.directory : defaultDirectory_;
  r.connections = d.connections ? *d.connections : connectionsPerDownload_;
  r.filename = nameFor(d.url, d.filenameHint);
  // A paused record is passed over by schedule() until resume() queues it.
  r.status = d.startImmediately ? DownloadStatus::queued : DownloadStatus::paused;
  r.addedAt = Date::now();
  r.expectedSHA256 = std::move(d.sha256);
  if (!d.headers.empty()) r.headers = std::move(d.headers);
  return r;
}

DownloadManager::ItemPtr DownloadManager::append(const DownloadRecord& record) {
  auto item = std::make_shared<DownloadItem>(record);
  // The item is in the list before observers hear of it, so they can look it up by id. By the time
  // it is returned, schedule() may already have started it.
  items_.push_back(item);
  notifyList(ListChange::Kind::appended, {item->id()});
  persist();
  schedule();
  return item;
}

DownloadManager::ItemPtr DownloadManager::add(NewDownload download) {
  assertMainThread();
  return append(newRecord(std::move(download)));
}

// Adds the whole group with one notification, one save and one scheduler pass. An empty group
// changes nothing and notifies nobody.
std::vector<DownloadManager::ItemPtr> DownloadManager::add(std::vector<NewDownload> downloads) {
  assertMainThread();
  if (downloads.empty()) return {};
  std::vector<ItemPtr> added;
  added.reserve(downloads.size());
  std::vector<Uuid> ids;
  ids.reserve(downloads.size());
  for (auto& d : downloads) {
    added.push_back(std::make_shared<DownloadItem>(newRecord(std::move(d))));
    ids.push_back(added.back()->id());
  }
  items_.insert(items_.end(), added.begin(), added.end());
  notifyList(ListChange::Kind::appended, std::move(ids));
  persist();
  schedule();
  return added;
}

std::vector<DownloadManager::ItemPtr> DownloadManager::add(std::string_view text,
                                                           std::optional<Url> directory,
                                                           bool startImmediately) {
  assertMainThread();
  std::vector<NewDownload> downloads;
  // Text without links yields an empty group, which the overload above answers with an empty
  // result.
  for (const auto& link : LinkParser::extract(text)) {
    downloads.push_back(
        {.url = link, .directory = directory, .startImmediately = startImmediately});
  }
  return add(std::move(downloads));
}

void DownloadManager::pause(DownloadItem& item) {
  assertMainThread();
  if (item.isActive()) {
    if (runs_.count(item.id())) {
      // The status stays as it is until the transfer has really stopped; didEnd() then finds this
      // mark and sets paused, whatever error the transfer stopped with. If the transfer finishes
      // before the cancel takes effect, the item becomes completed instead.
      pausing_.insert(item.id());
      cancelRun(item.id());
    } else {
      // Nothing runs that could report an end; waiting for one would never finish.
      item.setStatus(DownloadStatus::paused);
      persist();
    }
  } else if (item.status() == DownloadStatus::queued) {
    // A queued item has no transfer to stop, so it changes at once. Paused, failed and completed
    // items are left alone.
    item.setStatus(DownloadStatus::paused);
    persist();
  }
}

void DownloadManager::resume(DownloadItem& item) {
  assertMainThread();
  // Queued and active items need no resuming, and a completed one is not downloaded again.
  if (item.status() != DownloadStatus::paused && item.status() != DownloadStatus::failed) return;
  {
    // The inner scope closes the batch before the save and the scheduler pass, so observers see
    // the new status and the cleared error together, and before the item is started.
    auto batch = item.batch();
    item.setStatus(DownloadStatus::queued);
    item.setErrorMessage(std::nullopt);
  }
  persist();
  schedule();
}

// One whole-file save and one walk of the list per item made acting on a long list take
// seconds; the file written once at the end is the same as the last of those saves, and one
// scheduler pass starts what the passes one by one would have started.
class DownloadManager::Batch {
 public:
  // Batches can nest; while the depth is above zero, persist() and schedule() only set their
  // pending flags.
  explicit Batch(DownloadManager* m) : m_(m) { ++m_->batchDepth_; }
  ~Batch() {
    // Only the outermost batch does the postponed work. Pausing 500 queued items asks for 500
    // saves, which set one flag and lead to one write here.
    if (--m_->batchDepth_ > 0) return;
    // The flag is cleared before the call, so a request made during the call is not wiped out
    // afterwards.
    if (std::exchange(m_->savePending_, false)) m_->persist();
    if (std::exchange(m_->schedulePending_, false)) m_->schedule();
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  DownloadManager* m_;
};

void DownloadManager::pause(const std::vector<ItemPtr>& items) {
  assertMainThread();
  Batch once(this);
  for (const auto& i : items) pause(*i);
}

void DownloadManager::resume(const std::vector<ItemPtr>& items) {
  assertMainThread();
  Batch once(this);
  for (const auto& i : items) resume(*i);
}

void DownloadManager::pauseAll() {
  assertMainThread();
  // Works on a copy, because observers told of a pause may change items_ while the loop runs.
  pause(std::vector<ItemPtr>(items_));
}

void DownloadManager::resumeAll() {
  assertMainThread();
  // The items are chosen before the first one is resumed, so changes made by observers do not
  // disturb this walk. Failed downloads are retried along with the paused ones.
  std::vector<ItemPtr> chosen;
  for (const auto& i : items_) {
    if (i->status() == DownloadStatus::paused || i->status() == DownloadStatus::failed) {
      chosen.push_back(i);
    }
  }
  resume(chosen);
}

// Asks the transfer to stop and returns without waiting; the end arrives later through didEnd().
void DownloadManager::cancelRun(const Uuid& id) {
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  // Remembered because an observer can pause the item inside start(), before a runner exists.
  // startHttp() and startTorrent() look at this flag as soon as they have made one.
  it->second.cancelRequested = true;
  if (it->second.http) it->second.http->cancel();
  if (it->second.torrent) it->second.torrent->cancel();
}

// Named by the download's id, so two downloads of the same torrent do not share a file. The path
// is empty when there is no data folder.
fs::path DownloadManager::torrentResumeFile(const Uuid& id) const {
  return torrentResumeDir_ ? *torrentResumeDir_ / (id.text() + ".resume") : fs::path();
}

// Once no transfer of the download can come again.
void DownloadManager::forgetTorrentResume(const Uuid& id) const {
  // The result is ignored, since a download that never wrote a resume file is a normal case.
  if (auto file = torrentResumeFile(id); !file.empty()) ::unlink(file.c_str());
}

void DownloadManager::remove(DownloadItem& item, bool deleteFiles) {
  assertMainThread();
  // Keeps the item alive while it leaves the list.
  auto keep = this->item(item.id());
  removeAll({&item}, deleteFiles);
}

void DownloadManager::remove(const std::vector<ItemPtr>& items, bool deleteFiles) {
  assertMainThread();
  std::vector<DownloadItem*> raw;
  raw.reserve(items.size());
  // The raw pointers stay valid because the caller's vector holds the items throughout the call.
  for (const auto& i : items) raw.push_back(i.get());
  removeAll(raw, deleteFiles);
}

// Items must outlive this call, as they are still read after leaving the list. Files of idle
// downloads are deleted here, those of running ones in didEnd() or the destructor.
void DownloadManager::removeAll(const std::vector<DownloadItem*>& items, bool deleteFiles) {
  std::unordered_set<Uuid> gone;
  std::vector<Uuid> ids;
  for (DownloadItem* item : items) {
    // An item passed twice is reported once.
    if (gone.insert(item->id()).second) ids.push_back(item->id());
  }
  // Noted before the list changes, so that the later steps agree on which items still have a
  // transfer to wait for.
  std::set<Uuid> running;
  for (DownloadItem* item : items) {
    const Uuid id = item->id();
    if (!runs_.count(id)) continue;
    running.insert(id);
    if (item->isActive()) {
      pausing_.insert(id);
      cancelRun(id);
    }
  }
  std::erase_if(items_, [&](const ItemPtr& i) { return gone.count(i->id()) > 0; });
  notifyList(ListChange::Kind::removed, ids);
  cookies_.forget(ids);
  for (DownloadItem* item : items) {
    // A running torrent keeps its resume file for now; didEnd() removes it when it finds that the
    // item is gone.
    if (!running.count(item->id()) && item->isTorrent()) forgetTorrentResume(item->id());
  }
  if (deleteFiles) {
    for (DownloadItem* item : items) {
      auto dir = localPath(item->directory());
      std::optional<fs::path> dest;
      if (item->destination()) dest = localPath(*item->destination());
      // The entry is made even without a known destination, since the run may still learn one and
      // leave it in its facts.
      if (dir && running.count(item->id())) {
        // The stopping transfer can still write; its end handler deletes.
        pendingDeletions_[item->id()] = {*dir, dest, deletesDestination(*item, false)};
      } else if (dir && dest) {
        deleteDownloadFiles(*dir, *dest,
                            deletesDestination(*item, item->status() == DownloadStatus::completed));
      }
    }
  }
  persist();
  schedule();
}

// Takes completed items off the list and leaves their files on disk. No scheduler pass is needed,
// because completed items hold no slot.
void DownloadManager::clearCompleted() {
  assertMainThread();
  std::vector<Uuid> gone;
  // The predicate is applied exactly once to each element, so gathering the ids inside it gives no
  // duplicates.
  std::erase_if(items_, [&](const ItemPtr& i) {
    if (i->status() != DownloadStatus::completed) return false;
    gone.push_back(i->id());
    return true;
  });
  cookies_.forget(gone);
  notifyList(ListChange::Kind::removed, gone);
  persist();
}

// `toOffset` is a position in the list as it was before the move. One offset out of range cancels
// the whole move; the moved items keep their order among themselves.
void DownloadManager::move(const std::set<int64_t>& fromOffsets, int64_t toOffset) {
  assertMainThread();
  const auto size = static_cast<int64_t>(items_.size());
  for (int64_t o : fromOffsets) {
    if (o < 0 || o >= size) return;
  }
  std::vector<ItemPtr> moving, rest;
  for (int64_t i = 0; i < size; ++i) {
    (fromOffsets.count(i) ? moving : rest).push_back(items_[static_cast<size_t>(i)]);
  }
  // Taking out items that stood before the target shifts it left. For A B C D with offset 0 moved
  // to 3, `before` is 1 and `rest` is B C D, so A goes in at 2 and the list becomes B C A D.
  int64_t before = 0;
  for (int64_t o : fromOffsets) {
    if (o < toOffset) ++before;
  }
  // A target past the end appends, and a negative one inserts at the front.
  int64_t at = std::clamp<int64_t>(toOffset - before, 0, static_cast<int64_t>(rest.size()));
  rest.insert(rest.begin() + at, moving.begin(), moving.end());
  items_ = std::move(rest);
  notifyList(ListChange::Kind::reordered);
  persist();
}

// This is the number of taken slots that schedule() subtracts from the limit.
int64_t DownloadManager::activeCount() const {
  assertMainThread();
  return std::count_if(items_.begin(), items_.end(),
                       [](const ItemPtr& i) { return i->isActive(); });
}

double DownloadManager::totalBytesPerSecond() const {
  assertMainThread();
  double sum = 0;
  for (const auto& i : items_) {
    if (i->isActive()) sum += i->bytesPerSecond();
  }
  return sum;
}

double DownloadManager::totalUploadBytesPerSecond() const {
  assertMainThread();
  double sum = 0;
  for (const auto& i : items_) {
    if (i->isActive()) sum += i->uploadBytesPerSecond();
  }
  return sum;
}

// --- Settings ----------------------------------------------------------------------------------

template <class T>
void DownloadManager::assignSetting(T& slot, T value, Setting s) {
  // Compared before `value` is moved from, and emitted after the slot is written, so an observer
  // reads the new value. Setting an equal value emits nothing.
  bool differs = !(slot == value);
  slot = std::move(value);
  if (differs) settingChanged_.emit(s);
}

void DownloadManager::setMaxConcurrentDownloads(int64_t v) {
  assertMainThread();
  assignSetting(maxConcurrentDownloads_, v, Setting::maxConcurrentDownloads);
  // A higher limit can start waiting downloads at once. A lower one stops nothing: with 5 active
  // and a limit of 3, the free count is -2 and no more start until enough have ended.
  schedule();
  persist();
}
void DownloadManager::setConnectionsPerDownload(int64_t v) {
  assertMainThread();
  // newRecord() copies this count for downloads that name none of their own, so it affects later
  // additions.
  assignSetting(connectionsPerDownload_, v, Setting::connectionsPerDownload);
  persist();
}
void DownloadManager::setDefaultDirectory(Url v) {
  assertMainThread();
  assignSetting(defaultDirectory_, std::move(v), Setting::defaultDirectory);
  persist();
}
void DownloadManager::setAutoStart(bool v) {
  assertMainThread();
  // load() reads this to decide whether downloads left unfinished are queued again or paused.
  assignSetting(autoStart_, v, Setting::autoStart);
  persist();
}
void DownloadManager::setTorrentUploadLimitKB(int64_t v) {
  assertMainThread();
  // Read when startTorrent() builds its options, so it shapes torrents started from now on.
  assignSetting(torrentUploadLimitKB_, v, Setting::torrentUploadLimitKB);
  persist();
}
void DownloadManager::setTorrentSeedAfterComplete(bool v) {
  assertMainThread();
  assignSetting(torrentSeedAfterComplete_, v, Setting::torrentSeedAfterComplete);
  persist();
}

// --- State file --------------------------------------------------------------------------------

void DownloadManager::persist() {
  // load() calls the public setters, and each would save; without this check the first one would
  // overwrite the file before its items are in the list.
  if (loading_ || !storeFile_) return;
  if (batchDepth_ > 0) {
    savePending_ = true;
    return;
  }
  // An unreadable state file is moved aside before the first save, so that its contents are not
  // overwritten. If the move fails, nothing is written and the flag stays set, so the next save
  // tries again.
  if (preserveBeforeSave_) {
    auto moved = StateFile::moveAside(*storeFile_, std::chrono::system_clock::now());
    if (!moved.to) {
      Log::warn([&] { return "state save failed: " + moved.error; });
      return;
    }
    preserveBeforeSave_ = false;
    Log::warn([&] { return "state file unreadable, moved to " + moved.to->string(); });
  }

  ManagerState state;
  state.items.reserve(items_.size());
  for (const auto& item : items_) {
    DownloadRecord r = item->record();
    // Works on a copy of the record: the cookie stays out of the saved state while the item keeps
    // its own.
    cookies_.takeOut(r);
    state.items.push_back(std::move(r));
  }
  state.maxConcurrentDownloads = maxConcurrentDownloads_;
  state.connectionsPerDownload = connectionsPerDownload_;
  state.defaultDirectory = defaultDirectory_;
  state.autoStart = autoStart_;
  state.torrentUploadLimitKB = torrentUploadLimitKB_;
  state.torrentSeedAfterComplete = torrentSeedAfterComplete_;
  writer_->submit(std::move(state));
}

bool DownloadManager::flush(std::chrono::milliseconds bound) {
  assertMainThread();
  // Without a writer there is nothing to wait for, which counts as success.
  return !writer_ || writer_->flush(bound);
}

void DownloadManager::load() {
  if (!storeFile_) return;
  auto loaded = StateFile::read(*storeFile_);
  // A missing file is the normal first start: the defaults stay and the list is empty.
  if (loaded.kind == StateFile::Loaded::Kind::missing) return;
  if (loaded.kind == StateFile::Loaded::Kind::unreadable) {
    preserveBeforeSave_ = true;
    return;
  }
  const ManagerState& s = loaded.state;
  // From here to the end of load(), persist() and schedule() return at once, including when an
  // observer of the settings or the list triggers them.
  loading_ = true;
  // A saved 0 or negative number becomes 1, as a limit below 1 would leave the scheduler without a
  // free slot for ever.
  setMaxConcurrentDownloads(std::max<int64_t>(1, s.maxConcurrentDownloads));
  setConnectionsPerDownload(std::max<int64_t>(1, s.connectionsPerDownload));
  setDefaultDirectory(s.defaultDirectory);
  setAutoStart(s.autoStart);
  // An absent value gives 64, a negative one such as -5 gives 0, and a saved 0 stays 0.
  setTorrentUploadLimitKB(s.torrentUploadLimitKB ? std::max<int64_t>(0, *s.torrentUploadLimitKB)
                                                 : 64);
  setTorrentSeedAfterComplete(s.torrentSeedAfterComplete.value_or(false));

  std::vector<ItemPtr> loadedItems;
  loadedItems.reserve(s.items.size());
  for (const auto& record : s.items) {
    auto item = std::make_shared<DownloadItem>(record);
    // An item saved while active has no transfer in this process, so it goes back to the queue, or
    // to paused when autoStart is off. Other statuses are kept.
    if (item->status() == DownloadStatus::queued || item->isActive()) {
      item->setStatus(autoStart_ ? DownloadStatus::queued : DownloadStatus::paused);
    }
    loadedItems.push_back(std::move(item));
  }
  // The list shows at once; downloads that may have a cookie start once it is back.
  cookies_.putBack(loadedItems, [this] { schedule(); });
  items_ = std::move(loadedItems);
  notifyList(ListChange::Kind::reset);
  // No pass was made while this was set; the constructor calls schedule() after load() for that
  // reason.
  loading_ = false;
}

// --- Scheduler ---------------------------------------------------------------------------------

void DownloadManager::schedule() {
  // Starts queued items in list order until the slots are full. With a limit of 3 and one active
  // download, the first two that are ready start.
  if (loading_) return;
  if (batchDepth_ > 0) {
    schedulePending_ = true;
    return;
  }
  // An observer of a start may add or resume; its pass runs after this one.
  if (scheduling_) {
    scheduleAgain_ = true;
    return;
  }
  scheduling_ = true;
  do {
    scheduleAgain_ = false;
    // Counted afresh in each round, since observers may have paused or removed items during the
    // last one.
    int64_t free = maxConcurrentDownloads_ - activeCount();
    // start() notifies observers, which may change items_; looping over a copy keeps the iteration
    // valid.
    auto snapshot = items_;
    for (const auto& item : snapshot) {
      if (free <= 0) break;
      // A download whose earlier transfer has not ended yet waits for that end; one loaded
      // from the file waits for its cookie.
      if (item->status() != DownloadStatus::queued || runs_.count(item->id()) ||
          cookies_.awaitsCookie(item->id())) {
        continue;
      }
      start(item);
      --free;
    }
  } while (scheduleAgain_);
  scheduling_ = false;
}

void DownloadManager::start(const ItemPtr& item) {
  // The entry is made before the status changes, so that an observer pausing the item in the batch
  // below finds a run to cancel. schedule() has made sure that no earlier run of this id is left.
  Run& run = runs_[item->id()];
  // Ids are reused when a download is resumed, tokens are not, so late posts of an earlier run can
  // be told from those of this one.
  run.token = nextToken_++;
  run.facts = std::make_shared<RunFacts>();
  const bool torrent = item->isTorrent();
  {
    auto batch = item->batch();
    // This makes the item active, so from now on it takes up a slot.
    item->setStatus(DownloadStatus::probing);
    item->setErrorMessage(std::nullopt);
    // The folder stands for a torrent until the helper names it; a name recorded by an earlier
    // transfer stays, so that this one continues that data and a pause keeps it.
    if (torrent) {
      auto folder = localPath(item->directory());
      if (!folder || recordedTorrentName(*item, *folder).empty()) {
        item->setDestination(item->directory());
      }
    }
  }
  // Observers of the batch above may have paused or removed the item; the run goes on and
  // reports its end like any other. The entry may not have moved: runs_ is a map.
  auto it = runs_.find(item->id());
  if (it == runs_.end()) return;
  if (torrent) {
    startTorrent(item, it->second);
  } else {
    startHttp(item, it->second);
  }
}

// Ends a run that never got a thread, by the same route as one that did. The weak pointer is
// checked before `this` is used, so a post that runs after the manager is destroyed does nothing.
void DownloadManager::postEnd(const Uuid& id, uint64_t token, std::shared_ptr<Outcome> outcome) {
  std::weak_ptr<int> alive = alive_;
  executor_.post([this, alive, id, token, outcome] {
    if (alive.lock()) didEnd(id, token, outcome);
  });
}

void DownloadManager::startHttp(const ItemPtr& item, Run& run) {
  DownloadOptions options(
      item->connections(), kMinSegmentBytes, kMaxRetries, kRequestTimeoutSeconds, item->headers(),
      DownloadOptions::defaultUserAgent, kDynamicSplit, kResume, item->expectedSHA256());
  const Uuid id = item->id();
  const uint64_t token = run.token;
  auto dir = localPath(item->directory());
  std::optional<fs::path> target;
  // A path recorded by an earlier run is used again, so a resumed download aims at the same file
  // instead of picking a new name.
  if (item->destination()) target = localPath(*item->destination());
  if (!target && dir) target = *dir / "";  // a trailing "/" marks a folder
  run.http = runnerFactory_ ? runnerFactory_->makeHttp(options) : nullptr;
  if (!target || !run.http) {
    auto outcome = std::make_shared<Outcome>();
    outcome->description =
        !target ? DownloadError::io("the download folder is not a local folder").errorDescription()
                : "no runner for this download";
    postEnd(id, token, outcome);  // never ends synchronously inside a scheduling pass
    return;
  }
  if (run.cancelRequested) run.http->cancel();  // paused by an observer of the start
  std::weak_ptr<int> alive = alive_;
  // The runner thread gets the executor and copies of the item's fields, as the item itself
  // belongs to the main thread.
  MainExecutor* executor = &executor_;
  auto runner = run.http;
  auto facts = run.facts;
  Url url = item->url();
  std::vector<Url> mirrors = item->mirrors();
  launchRun(run, id, [=, this, target = *target](const HttpRunner::OnProgress& onProgress) {
    // By value: a runner may keep its callbacks past the end of its thread.
    auto onStart = [=, this](const fs::path& dest, const RemoteInfo& info) {
      {
        // Stored directly, not just posted, so that the destructor knows the path even when the
        // post will not run. The lock is released before posting.
        std::lock_guard lock(facts->mutex);
        facts->destination = dest;
      }
      executor->post([=, this] {
        if (alive.lock()) didStart(id, token, dest, info);
      });
    };
    return runner->download(url, mirrors, target, onStart, onProgress);
  });
}

void DownloadManager::startTorrent(const ItemPtr& item, Run& run) {
  // A negative limit is passed on as 0.
  TorrentOptions options(std::max<int64_t>(torrentUploadLimitKB_, 0), 0, torrentSeedAfterComplete_);
  const Uuid id = item->id();
  const uint64_t token = run.token;
  auto dir = localPath(item->directory());
  run.torrent = runnerFactory_ ? runnerFactory_->makeTorrent(options) : nullptr;
  if (!dir || !run.torrent) {
    auto outcome = std::make_shared<Outcome>();
    outcome->description =
        !dir ? DownloadError::io("the download folder is not a local folder").errorDescription()
             : "no runner for this download";
    postEnd(id, token, outcome);
    return;
  }
  if (run.cancelRequested) run.torrent->cancel();
  std::weak_ptr<int> alive = alive_;
  MainExecutor* executor = &executor_;
  auto runner = run.torrent;
  auto facts = run.facts;
  Url url = item->url();
  fs::path folder = *dir;
  // Read after start() has settled the destination: the earlier data's name when there is one,
  // else "".
  std::string ownName = recordedTorrentName(*item, folder);
  fs::path resumeFile = torrentResumeFile(id);
  launchRun(run, id, [=, this](const TorrentRunner::OnProgress& onProgress) {
    auto onStart = [=, this](const std::string& name) {
      // A name that does not form a path inside the folder leaves the facts unset, so a deletion
      // falls back on the path noted at removal. The start is reported all the same.
      if (auto dest = appendComponent(folder, name)) {
        std::lock_guard lock(facts->mutex);
        facts->destination = *dest;
      }
      executor->post([=, this] {
        if (alive.lock()) didStartTorrent(id, token, name);
      });
    };
    return runner->download(url, folder, ownName, resumeFile, onStart, onProgress);
  });
}

// One thread per transfer; it only posts to the main thread, and always posts the end.
void DownloadManager::launchRun(Run& run, const Uuid& id, Transfer transfer) {
  const uint64_t token = run.token;
  std::weak_ptr<int> alive = alive_;
  MainExecutor* executor = &executor_;
  auto facts = run.facts;
  try {
    // The thread owns the transfer and everything it captured. If no thread can be created, the
    // catch below posts a failed end, so the item does not stay in probing.
    run.thread = std::thread([=, this, transfer = std::move(transfer)] {
      auto outcome = std::make_shared<Outcome>();
      try {
        auto onProgress = [=, this](const DownloadProgress& p) {
          executor->post([=, this] {
            if (alive.lock()) didProgress(id, token, p);
          });
        };
        outcome->result = transfer(onProgress);
        // Held to the end of the try block, so success and final path become visible together, and
        // released before the end is posted.
        std::lock_guard lock(facts->mutex);
        facts->succeeded = true;
        if (auto p = outcome->result->destination.filePath()) facts->destination = *p;
      } catch (...) {
        outcome->cancelled = isCancellation(std::current_exception());
        outcome->description = describe(std::current_exception());
      }
      executor->post([=, this] {
        if (alive.lock()) didEnd(id, token, outcome);
      });
    });
  } catch (const std::system_error& e) {
    auto outcome = std::make_shared<Outcome>();
    outcome->description = e.what();
    postEnd(id, token, outcome);
  }
}

// False once the run has ended or a newer run of the same id has taken its place.
bool DownloadManager::isCurrent(const Uuid& id, uint64_t token) const {
  auto it = runs_.find(id);
  return it != runs_.end() && it->second.token == token;
}

void DownloadManager::didStart(const Uuid& id, uint64_t token, const fs::path& target,
                               const RemoteInfo& info) {
  if (!isCurrent(id, token)) return;
  auto item = this->item(id);
  // The item may have been removed or have stopped being active between the post and now; a late
  // start must not turn it back to downloading.
  if (!item || !item->isActive()) return;
  {
    auto batch = item->batch();
    item->setDestination(Url::fromFilePath(target));
    item->setFilename(target.filename().string());
    item->setTotalBytes(info.totalSize);
    item->setStatus(DownloadStatus::downloading);
  }
  // Saved right away, so that the real path is known after a restart and the download can go on
  // with the same file.
  persist();
}

void DownloadManager::didStartTorrent(const Uuid& id, uint64_t token, const std::string& name) {
  if (!isCurrent(id, token)) return;
  auto item = this->item(id);
  if (!item || !item->isActive()) return;
  {
    auto batch = item->batch();
    auto dir = localPath(item->directory());
    // A name that is no single safe component counts as no name.
    if (auto dest = dir ? appendComponent(*dir, name) : std::nullopt) {
      item->setFilename(name);
      item->setDestination(Url::fromFilePath(*dest));
    }
    item->setStatus(DownloadStatus::downloading);
  }
  persist();
}

// Nothing is saved from here; these figures reach the state file with the next save made for
// another reason.
void DownloadManager::didProgress(const Uuid& id, uint64_t token, const DownloadProgress& p) {
  if (!isCurrent(id, token)) return;
  auto item = this->item(id);
  if (!item || !item->isActive()) return;
  auto batch = item->batch();
  item->setReceivedBytes(p.receivedBytes);
  // An unknown total leaves the earlier one standing instead of erasing it.
  if (p.totalBytes) item->setTotalBytes(p.totalBytes);
  item->setBytesPerSecond(p.bytesPerSecond);
  item->setActiveConnections(p.activeConnections);
  item->setConnectionLimit(p.connectionLimit);
  item->setSegments(p.segments);
  // Counts the transfer does not report are shown as 0, while the uploaded total below keeps its
  // last known value.
  item->setPeers(p.peers.value_or(0));
  item->setSeeds(p.seeds.value_or(0));
  item->setUploadBytesPerSecond(p.uploadBytesPerSecond.value_or(0));
  if (p.uploadedBytes) item->setUploadedBytes(*p.uploadedBytes);
}

void DownloadManager::didEnd(const Uuid& id, uint64_t token,
                             const std::shared_ptr<Outcome>& outcome) {
  auto runIt = runs_.find(id);
  if (runIt == runs_.end() || runIt->second.token != token) return;
  if (runIt->second.thread.joinable()) runIt->second.thread.join();  // it is only returning
  auto facts = runIt->second.facts;
  const bool torrent = runIt->second.torrent != nullptr;
  // The entry goes before any callback or scheduler pass, because schedule() skips items that
  // still have one. The facts were copied out above for that reason.
  runs_.erase(runIt);
  const bool wasPausing = pausing_.erase(id) > 0;

  if (auto pending = pendingDeletions_.find(id); pending != pendingDeletions_.end()) {
    std::optional<fs::path> destination = pending->second.destination;
    {
      std::lock_guard lock(facts->mutex);
      // The path the run settled on replaces the one noted at removal, which may be empty or the
      // torrent's placeholder folder.
      if (facts->destination) destination = facts->destination;
    }
    if (destination) {
      deleteDownloadFiles(pending->second.directory, *destination,
                          outcome->result.has_value() || pending->second.withDestination);
    }
    pendingDeletions_.erase(pending);
  }

  auto item = this->item(id);
  // A paused or failed torrent that is still listed keeps its resume file for the next run;
  // success or removal ends the need for it.
  if (torrent && (!item || outcome->result)) forgetTorrentResume(id);
  if (item) {
    // A result is checked before the pause mark, so a download that finished while being paused
    // counts as completed.
    if (outcome->result) {
      const DownloadResult& r = *outcome->result;
      {
        auto batch = item->batch();
        item->setStatus(DownloadStatus::completed);
        item->setReceivedBytes(r.bytes);
        item->setTotalBytes(r.bytes);
        item->setDestination(r.destination);
        if (auto p = r.destination.filePath()) item->setFilename(p->filename().string());
        item->setBytesPerSecond(0);
        item->setActiveConnections(0);
        item->setPeers(0);
        item->setSeeds(0);
        item->setUploadBytesPerSecond(0);
        item->setAverageBytesPerSecond(r.averageBytesPerSecond);
        item->setCompletedAt(Date::now());
        item->setSegments({});
      }
      // Called after the batch has closed, so the receiver sees the item in its final state.
      if (onCompleted_) onCompleted_(item);
    } else {
      // Either sign is enough: the mark left by pause(), or a transfer that reports itself
      // cancelled. Neither sets an error message nor calls onFailed_.
      const bool toPaused = wasPausing || outcome->cancelled;
      {
        auto batch = item->batch();
        item->setBytesPerSecond(0);
        item->setActiveConnections(0);
        item->setPeers(0);
        item->setSeeds(0);
        item->setUploadBytesPerSecond(0);
        if (toPaused) {
          item->setStatus(DownloadStatus::paused);
        } else {
          item->setStatus(DownloadStatus::failed);
          item->setErrorMessage(outcome->description);
        }
      }
      if (!toPaused && onFailed_) onFailed_(item);
    }
  }
  persist();
  // The slot of this run is free again, and an item queued while waiting for this end can now
  // start.
  schedule();
}

// --- Inbox of job files -----------------------------------------------------------------------

void DownloadManager::startInbox(const Paths& paths) {
  // Set before the first pass, since acceptJob() resolves folders against it.
  homeDir_ = paths.homeDir;
  auto folders = paths.inboxDirs();
  if (folders.empty()) return;
  inbox_ = std::make_unique<Inbox>(executor_, std::move(folders), [this] { ingestInbox(); });
  inbox_->start();
  // One pass is made at once, without waiting for the inbox to call back.
  ingestInbox();
}

void DownloadManager::ingestInbox() {
  assertMainThread();
  if (!inbox_) return;
  // An observer may ask for a pass during one; passes never overlap.
  if (ingesting_) {
    ingestAgain_ = true;
    return;
  }
  ingesting_ = true;
  // Clears the flag on every way out, even if a pass throws; left set, it would turn all later
  // calls into requests that no loop picks up.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{ingesting_};
  do {
    ingestAgain_ = false;
    inbox_->pass([this](JobFile::Job job) { acceptJob(std::move(job)); });
  } while (ingestAgain_);
}

void DownloadManager::acceptJob(JobFile::Job job) {
  // A job for a URL that is already queued, paused or active is dropped. After a completed or
  // failed download the same URL is added as a new item.
  for (const auto& i : items_) {
    if (i->url() == job.url && i->status() != DownloadStatus::completed &&
        i->status() != DownloadStatus::failed) {
      return;
    }
  }
  Headers headers;
  auto put = [&](const char* name, const std::optional<std::string>& value) {
    // An empty value counts as absent, so no blank header is sent.
    if (value && !value->empty()) headers[name] = *value;
  };
  put("Cookie", job.cookie);
  put("Referer", job.referrer);
  put("User-Agent", job.userAgent);
  std::optional<Url> directory;
  // When no folder results, `directory` stays unset and newRecord() uses the default one.
  if (fs::path dir = JobFile::resolveDirectory(job.directory, homeDir_, {}); !dir.empty()) {
    directory = Url::fromFilePath(dir);
  }
  // Queued whatever autoStart says: the user handed it over to be downloaded.
  append(newRecord({.url = job.url,
                    .directory = std::move(directory),
                    .headers = std::move(headers),
                    .filenameHint = std::move(job.filename),
                    .startImmediately = true}));
}

}  // namespace zelto
