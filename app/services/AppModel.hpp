// The one model every view reads: filter, search, selection, sheet requests, the error alert,
// the removal and quit protocols, the one-second tick. Main thread only. Observers hear one
// FieldMask per change: an equal assignment is silent, except for `grabber` and `removal`,
// which notify every time; in-place changes (selection pruning, `deleting`) always notify.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Observable.hpp"
#include "base/Url.hpp"
#include "base/Uuid.hpp"
#include "manager/DownloadManager.hpp"
#include "services/AppTypes.hpp"
#include "services/ClipboardWatcher.hpp"
#include "services/DownloadFilter.hpp"
#include "services/Notifier.hpp"
#include "services/Poll.hpp"
#include "services/Ports.hpp"
#include "services/ThroughputHistory.hpp"

namespace zelto {

class AppModel {
 public:
  using ItemPtr = DownloadManager::ItemPtr;
  using Items = std::vector<ItemPtr>;

  enum class Field {
    filter,
    search,
    selection,
    grabber,
    removal,
    errorMessage,
    deleting,
    isTerminating,
    torrentUploadLimits,
  };
  static constexpr FieldMask bit(Field f) { return fieldBit(f); }

  // Registers the default settings, hooks the notifier and the manager's completion and
  // failure callbacks (both end with the model), records the limits of running torrents. The
  // manager and the ports outlive the model.
  AppModel(DownloadManager& manager, AppPorts ports);
  // Unhooks the callbacks and ends every wait without running its continuation.
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  DownloadManager& manager() const { return manager_; }
  ThroughputHistory& history() { return history_; }
  ClipboardWatcher& clipboard() { return clipboard_; }
  Notifier& notifier() { return notifier_; }
  const AppPorts& ports() const { return ports_; }

  // --- Fields --------------------------------------------------------------------------------
  // None counts as all.
  const std::optional<DownloadFilter>& filter() const { return filter_; }
  void setFilter(std::optional<DownloadFilter> f) { c_.assign(filter_, f, Field::filter); }
  const std::string& search() const { return search_; }
  void setSearch(std::string s) { c_.assign(search_, std::move(s), Field::search); }
  const std::set<Uuid>& selection() const { return selection_; }
  void setSelection(std::set<Uuid> s) { c_.assign(selection_, std::move(s), Field::selection); }
  const std::optional<LinkGrabberRequest>& grabber() const { return grabber_; }
  void setGrabber(std::optional<LinkGrabberRequest> g) {
    grabber_ = std::move(g);
    c_.mark(Field::grabber);
  }
  const std::optional<RemovalRequest>& removal() const { return removal_; }
  void setRemoval(std::optional<RemovalRequest> r) {
    removal_ = std::move(r);
    c_.mark(Field::removal);
  }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  void setErrorMessage(std::optional<std::string> m) {
    c_.assign(errorMessage_, std::move(m), Field::errorMessage);
  }
  // Ids whose removal is running.
  const std::set<Uuid>& deleting() const { return deleting_; }
  bool isTerminating() const { return isTerminating_; }
  void setTerminating(bool v) { c_.assign(isTerminating_, v, Field::isTerminating); }
  const std::map<Uuid, int64_t>& torrentUploadLimits() const { return torrentUploadLimits_; }

  [[nodiscard]] Subscription subscribe(std::function<void(FieldMask)> fn) {
    return c_.changed.subscribe(std::move(fn));
  }

  // --- Derived -------------------------------------------------------------------------------
  // The filter and the trimmed search (case- and accent-insensitive, in the file name, the URL
  // text or the host), in list order.
  Items filteredItems() const;
  // The one predicate behind filteredItems, for views that filter rows themselves.
  bool isShown(const DownloadItem& item) const;
  // The listed items whose id is selected, in list order.
  Items selectedItems() const;
  bool canPause() const;   // something active or queued
  bool canResume() const;  // something paused, failed or queued that is not being removed
  bool hasCompleted() const;

  // --- Start, tick, torrent upload limits ----------------------------------------------------
  // First call only: starts the notifier and the one-second tick, whose first pass runs at once.
  void start();
  bool isStarted() const { return started_; }
  // One pass: limits, throughput sample, clipboard, badge, selection pruning.
  void tick();
  void refreshTorrentUploadLimits();
  // The limit recorded for a running torrent, else the manager's current one.
  int64_t torrentUploadLimit(const DownloadItem& item) const;
  // Refreshes, then stores the value clamped to 0...100000 KB/s.
  void setTorrentUploadLimit(int64_t kb);

  // --- Link intake (refused while terminating) -----------------------------------------------
  // A magnet link, a local ".torrent" file, "zelto://wake" or "zelto://add?url=...".
  void handleURL(const Url& url);
  // Each of them as handleURL() does, in order; the links of consecutive magnets and add links
  // are added as one batch and selected together.
  void handleURLs(const std::vector<Url>& urls);
  // Adds the file URLs with a ".torrent" extension (any case), in order; false when none.
  bool openTorrentFiles(const std::vector<Url>& urls, std::optional<Url> directory = std::nullopt);
  // The chooser, then openTorrentFiles; onOpened when that returned true.
  void chooseTorrentFiles(std::optional<Url> directory = std::nullopt,
                          std::function<void()> onOpened = {});
  // Opens the add-links sheet; without a text, the clipboard's text when it holds a link.
  void showGrabber(std::optional<std::string> text = std::nullopt);
  // After adding: limits refreshed, filter all, search cleared, exactly these selected.
  void showAdded(const Items& added);

  // --- Per-item actions ----------------------------------------------------------------------
  void toggle(const Items& items);
  void resume(const Items& items);
  void resumeAll();
  // Opens completed downloads, toggles the others; ids not listed are ignored.
  void primaryAction(const std::set<Uuid>& ids);
  void open(const DownloadItem& item);
  void copy(const std::vector<std::string>& texts);
  void reveal(const Items& items);

  // --- Removal -------------------------------------------------------------------------------
  // Asks for confirmation through `removal`; refused for an empty set, for ids being removed
  // and while terminating.
  void requestRemoval(const std::set<Uuid>& ids, bool deleteFiles);
  // Stops the downloads, waits until they have stopped (60 s at most), deletes their files when
  // asked (only inside each download's folder, never what another listed download uses) and
  // takes them off the list. Returns before the work is done.
  void performRemoval(const RemovalRequest& request);

  // --- Termination ---------------------------------------------------------------------------
  // Pauses everything, waits (60 s at most) until nothing is active and no removal runs,
  // re-queues what it stopped and saves. `done` gets none on success, else the error; it runs
  // on the main thread, never inside this call.
  void prepareForTermination(std::function<void(std::optional<AppError>)> done);
  // Whether a termination wait is pending.
  bool isTerminationPending() const;
  // Tests the pending termination's condition now; when it holds, re-queue and save (and
  // `done`) run inside this call.
  void pokeTermination();

 private:
  struct Removal;
  struct Termination;
  struct FoldCache;

  void finishRemoval(const std::shared_ptr<Removal>& r, PollOutcome outcome);
  void finishTermination(PollOutcome outcome);
  void onListChanged(const DownloadManager::ListChange& change);
  void pauseNewDuringTermination();
  void mutateDeleting(const std::function<void(std::set<Uuid>&)>& fn) {
    fn(deleting_);
    c_.mark(Field::deleting);
  }
  void mutateSelection(const std::function<void(std::set<Uuid>&)>& fn) {
    fn(selection_);
    c_.mark(Field::selection);
  }

  DownloadManager& manager_;
  AppPorts ports_;
  ChangeTracker<Field> c_;
  ThroughputHistory history_;
  ClipboardWatcher clipboard_;
  std::optional<DownloadFilter> filter_ = DownloadFilter::all();
  std::string search_;
  std::set<Uuid> selection_;
  std::optional<LinkGrabberRequest> grabber_;
  std::optional<RemovalRequest> removal_;
  std::optional<std::string> errorMessage_;
  std::set<Uuid> deleting_;
  bool isTerminating_ = false;
  std::map<Uuid, int64_t> torrentUploadLimits_;
  Notifier notifier_;
  std::unique_ptr<FoldCache> fold_;

  bool started_ = false;
  std::shared_ptr<std::function<void()>> loop_;  // one pass of the tick, then its timer
  Timer ticker_;
  std::map<Uuid, std::unique_ptr<Poll>> removals_;  // by request id
  std::unique_ptr<Termination> termination_;
  Subscription listSub_;
  // Callbacks handed out (manager, notifier, chooser, posts) act only while this lives.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zelto
