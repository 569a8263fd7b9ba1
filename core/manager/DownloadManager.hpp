// The one owner of the download list: adding, pausing, resuming, removing and reordering
// downloads, the download settings, the state file, and the scheduler that starts queued
// downloads on runner threads and folds their reports into the items. Main thread only.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Observable.hpp"
#include "base/Url.hpp"
#include "base/Uuid.hpp"
#include "manager/DownloadCookies.hpp"
#include "manager/DownloadItem.hpp"
#include "manager/DownloadRecord.hpp"
#include "manager/Inbox.hpp"
#include "manager/ManagerState.hpp"
#include "manager/RunnerFactory.hpp"
#include "manager/StateWriter.hpp"
#include "platform/CredentialStore.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/Paths.hpp"

namespace zelto {

class DownloadManager {
 public:
  using ItemPtr = std::shared_ptr<DownloadItem>;
  using Callback = std::function<void(const ItemPtr&)>;

  enum class Setting {
    maxConcurrentDownloads,
    connectionsPerDownload,
    defaultDirectory,
    autoStart,
    torrentUploadLimitKB,
    torrentSeedAfterComplete,
  };

  // Loads paths.stateFile() (none: nothing is loaded or saved) and schedules. The folder for
  // new downloads is `defaultDirectory`, else paths.downloadsDir, else the home folder. The
  // executor must outlive the manager.
  DownloadManager(MainExecutor& executor, std::shared_ptr<RunnerFactory> runners,
                  std::shared_ptr<CredentialStore> credentials, const Paths& paths,
                  std::optional<Url> defaultDirectory = std::nullopt);
  // Cancels every transfer, joins the runner threads, then performs pending file deletions.
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  static std::optional<std::filesystem::path> defaultStoreURL(const Paths& paths) {
    return paths.stateFile();
  }

  // --- State file -------------------------------------------------------------------------
  // Saves are written on a thread of their own; this waits at most `bound` until the newest
  // one is on disk. True when it is (also with no state file).
  bool flush(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The writer, for tests that stop it as a crash would; none without a state file.
  StateWriter* stateWriter() {
    assertMainThread();
    return writer_.get();
  }

  // --- The list ---------------------------------------------------------------------------
  const std::vector<ItemPtr>& items() const {
    assertMainThread();
    return items_;
  }
  ItemPtr item(const Uuid& id) const;

  // The user's downloads folder (the XDG one, else ~/Downloads) is made when it is missing, as
  // browsers do; any other folder is left as it is. True when `folder` is that folder and it
  // exists now. Construction does it for the default folder.
  bool makeUserDownloadsFolder(const Url& folder);

  // --- Inbox of job files (watched from construction on) ----------------------------------
  // One pass over the inbox folders: each job file becomes a queued download unless its URL
  // is already queued, running or paused; every job file read is deleted.
  void ingestInbox();

  // One download to append; named fields, so a call says which of them it sets.
  struct NewDownload {
    Url url;
    std::vector<Url> mirrors = {};
    std::optional<Url> directory = std::nullopt;        // none: defaultDirectory
    std::optional<int64_t> connections = std::nullopt;  // none: connectionsPerDownload
    std::optional<std::string> sha256 = std::nullopt;
    Headers headers = {};
    std::optional<std::string> filenameHint = std::nullopt;
    bool startImmediately = true;  // false: paused
  };
  // Appends one download (queued, or paused when not to start yet), saves and schedules.
  ItemPtr add(NewDownload download);
  // Appends them all in this order with one list notification, one save and one scheduler
  // pass.
  std::vector<ItemPtr> add(std::vector<NewDownload> downloads);
  // One download per link found in the text, in the parser's order, appended as one batch.
  std::vector<ItemPtr> add(std::string_view text, std::optional<Url> directory,
                           bool startImmediately);

  // An active download stops and becomes paused when its transfer reports its end; a queued
  // one becomes paused at once.
  void pause(DownloadItem& item);
  // A paused or failed download is queued again, its error text cleared.
  void resume(DownloadItem& item);
  // The same for each, in this order, with one save and one scheduler pass for all.
  void pause(const std::vector<ItemPtr>& items);
  void resume(const std::vector<ItemPtr>& items);
  void pauseAll();
  void resumeAll();
  // Takes the download off the list and deletes its cookie. With deleteFiles, its part file
  // and resume record (and the finished file when completed) are deleted, only inside its
  // folder; for an active download once its transfer has stopped.
  void remove(DownloadItem& item, bool deleteFiles);
  // The same for each, with one list notification, one save and one scheduler pass.
  void remove(const std::vector<ItemPtr>& items, bool deleteFiles);
  void clearCompleted();
  // Moves the items at the offsets, as one block in ascending order, to toOffset. An offset
  // outside the list changes nothing; an empty set only notifies and saves.
  void move(const std::set<int64_t>& fromOffsets, int64_t toOffset);

  int64_t activeCount() const;
  // Whether a transfer of this download has not reported its end yet; also true for a removed
  // download whose transfer is still stopping.
  bool isTransferRunning(const Uuid& id) const {
    assertMainThread();
    return runs_.count(id) > 0;
  }
  double totalBytesPerSecond() const;
  double totalUploadBytesPerSecond() const;

  // --- Settings: every assignment runs its step (save; the limit also schedules), also for
  // an equal value; observers hear only real changes. ----------------------------------------
  int64_t maxConcurrentDownloads() const {
    assertMainThread();
    return maxConcurrentDownloads_;
  }
  int64_t connectionsPerDownload() const {
    assertMainThread();
    return connectionsPerDownload_;
  }
  const Url& defaultDirectory() const {
    assertMainThread();
    return defaultDirectory_;
  }
  bool autoStart() const {
    assertMainThread();
    return autoStart_;
  }
  int64_t torrentUploadLimitKB() const {
    assertMainThread();
    return torrentUploadLimitKB_;
  }
  bool torrentSeedAfterComplete() const {
    assertMainThread();
    return torrentSeedAfterComplete_;
  }
  void setMaxConcurrentDownloads(int64_t v);
  void setConnectionsPerDownload(int64_t v);
  void setDefaultDirectory(Url v);
  void setAutoStart(bool v);
  void setTorrentUploadLimitKB(int64_t v);
  void setTorrentSeedAfterComplete(bool v);

  // Called on the main thread; may call back into the manager.
  void setOnCompleted(Callback cb) {
    assertMainThread();
    onCompleted_ = std::move(cb);
  }
  void setOnFailed(Callback cb) {
    assertMainThread();
    onFailed_ = std::move(cb);
  }

  // What one structural change of the list did, so that a view can follow an append without
  // comparing the whole list.
  struct ListChange {
    enum class Kind {
      appended,   // `ids` joined the end of the list, in this order
      removed,    // `ids` left the list (possibly none); the others kept their order
      reordered,  // the same items in another order (also an empty move)
      reset,      // anything else: the list was replaced
    };
    Kind kind;
    std::vector<Uuid> ids;
  };

  // Every structural change of the list (also an empty move or a clear that removed nothing).
  [[nodiscard]] Subscription subscribeList(std::function<void()> fn) {
    assertMainThread();
    return listChanged_.subscribe([fn = std::move(fn)](const ListChange&) { fn(); });
  }
  // The same notifications, with what changed.
  [[nodiscard]] Subscription subscribeListChanges(std::function<void(const ListChange&)> fn) {
    assertMainThread();
    return listChanged_.subscribe(std::move(fn));
  }
  [[nodiscard]] Subscription subscribeSettings(std::function<void(Setting)> fn) {
    assertMainThread();
    return settingChanged_.subscribe(std::move(fn));
  }

 private:
  // Every entry point: the manager is not thread-safe, and its posts run on the main thread.
  void assertMainThread() const { assert(executor_.isMainThread()); }

  struct RunFacts;
  struct Run {
    uint64_t token = 0;
    std::shared_ptr<HttpRunner> http;
    std::shared_ptr<TorrentRunner> torrent;
    std::thread thread;
    std::shared_ptr<RunFacts> facts;
    bool cancelRequested = false;  // also before the runner exists
  };
  struct Outcome;
  struct PendingDeletion {
    std::filesystem::path directory;
    std::optional<std::filesystem::path> destination;
    bool withDestination = false;  // also when the transfer does not finish
  };

  // Naming and appending, shared with the inbox's job intake.
  std::string nameFor(const Url& url, const std::optional<std::string>& hint) const;
  DownloadRecord newRecord(NewDownload download) const;
  // Appends, saves, schedules.
  ItemPtr append(const DownloadRecord& record);

  // Persistence.
  void persist();
  void load();

  // Scheduler and runner events.
  void schedule();
  void start(const ItemPtr& item);
  void startHttp(const ItemPtr& item, Run& run);
  void startTorrent(const ItemPtr& item, Run& run);
  using Transfer =
      std::function<DownloadResult(const std::function<void(const DownloadProgress&)>&)>;
  void launchRun(Run& run, const Uuid& id, Transfer transfer);
  void postEnd(const Uuid& id, uint64_t token, std::shared_ptr<Outcome> outcome);
  bool isCurrent(const Uuid& id, uint64_t token) const;
  void didStart(const Uuid& id, uint64_t token, const std::filesystem::path& target,
                const RemoteInfo& info);
  void didStartTorrent(const Uuid& id, uint64_t token, const std::string& name);
  void didProgress(const Uuid& id, uint64_t token, const DownloadProgress& report);
  void didEnd(const Uuid& id, uint64_t token, const std::shared_ptr<Outcome>& outcome);
  void cancelRun(const Uuid& id);
  std::filesystem::path torrentResumeFile(const Uuid& id) const;
  void forgetTorrentResume(const Uuid& id) const;

  void notifyList(ListChange::Kind kind, std::vector<Uuid> ids = {}) {
    listChanged_.emit(ListChange{kind, std::move(ids)});
  }
  template <class T>
  void assignSetting(T& slot, T value, Setting s);

  MainExecutor& executor_;
  std::shared_ptr<RunnerFactory> runnerFactory_;
  DownloadCookies cookies_;
  std::optional<std::filesystem::path> storeFile_;
  // Beside the state file: what each torrent download keeps between its transfers.
  std::optional<std::filesystem::path> torrentResumeDir_;
  std::unique_ptr<StateWriter> writer_;  // destroyed after the list, writing what is pending

  std::vector<ItemPtr> items_;
  int64_t maxConcurrentDownloads_ = 3;
  int64_t connectionsPerDownload_ = 16;
  Url defaultDirectory_;
  bool autoStart_ = true;
  int64_t torrentUploadLimitKB_ = 64;
  bool torrentSeedAfterComplete_ = false;
  Callback onCompleted_;
  Callback onFailed_;

  std::map<Uuid, Run> runs_;
  std::set<Uuid> pausing_;
  std::map<Uuid, PendingDeletion> pendingDeletions_;
  uint64_t nextToken_ = 1;
  bool loading_ = false;
  bool scheduling_ = false;
  bool scheduleAgain_ = false;

  // While above 0, saves and scheduler passes are noted and done once when it drops to 0
  // (the batch forms of the operations).
  int batchDepth_ = 0;
  bool savePending_ = false;
  bool schedulePending_ = false;
  class Batch;
  void removeAll(const std::vector<DownloadItem*>& items, bool deleteFiles);

  // The state file could not be used: it is moved aside before anything overwrites it.
  bool preserveBeforeSave_ = false;

  Signal<ListChange> listChanged_;
  Signal<Setting> settingChanged_;
  // Posts from runner threads run manager code only while this lives.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // --- Inbox of job files ---------------------------------------------------------------------
  void startInbox(const Paths& paths);
  void acceptJob(JobFile::Job job);
  std::filesystem::path homeDir_;
  std::filesystem::path userDownloads_;
  bool ingesting_ = false;
  bool ingestAgain_ = false;
  std::unique_ptr<Inbox> inbox_;  // last, so it stops watching first
};

}  // namespace zelto
