// The model as Qt sees it: properties with change signals, and one coalesced flush per
// event-loop turn. Notifications from the model, the manager, its items, the history and the
// clipboard watcher only mark what changed; the flush then tells the views once.
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <vector>

#include "base/Observable.hpp"
#include "base/Uuid.hpp"
#include "manager/DownloadManager.hpp"

namespace zelto {

class AppModel;

// How the list changed since the last flush: appends and removals are followed as they are, a
// move or a load only by comparing the lists.
struct ListEdits {
  std::vector<Uuid> appended;  // joined the end of the list, in this order
  std::vector<Uuid> removed;   // left the list
  bool reordered = false;      // moved or replaced: compare the lists
};

// What changed since the last flush.
struct ChangeSet {
  bool listChanged = false;  // items added, removed or moved
  ListEdits list;
  std::map<Uuid, FieldMask> items;  // DownloadItem::bit(Field)s by item id
  FieldMask model = 0;              // AppModel::bit(Field)s
  bool totalsChanged = false;       // activeCount or totalBytesPerSecond

  bool empty() const { return !listChanged && items.empty() && model == 0 && !totalsChanged; }
  // Adds what a later change set holds.
  void merge(const ChangeSet& later);
};

class AppModelQt : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool isTerminating READ isTerminating NOTIFY isTerminatingChanged)
  Q_PROPERTY(bool canPause READ canPause NOTIFY canPauseChanged)
  Q_PROPERTY(bool canResume READ canResume NOTIFY canResumeChanged)
  Q_PROPERTY(bool hasCompleted READ hasCompleted NOTIFY hasCompletedChanged)
  Q_PROPERTY(qint64 activeCount READ activeCount NOTIFY activeCountChanged)
  Q_PROPERTY(double totalBytesPerSecond READ totalBytesPerSecond NOTIFY totalBytesPerSecondChanged)

 public:
  explicit AppModelQt(AppModel& model, QObject* parent = nullptr);
  ~AppModelQt() override;

  AppModel& model() const { return model_; }
  DownloadManager& manager() const;

  // Reads go to the model; writes go straight into it.
  QString search() const;
  void setSearch(const QString& s);
  QString errorMessage() const;  // "" when none
  bool isTerminating() const;
  bool canPause() const;
  bool canResume() const;
  bool hasCompleted() const;
  qint64 activeCount() const;
  double totalBytesPerSecond() const;

  // Delivers what is pending now instead of at the next turn.
  void flushNow();

 Q_SIGNALS:
  void flushed(const zelto::ChangeSet& changes);
  void filterChanged();
  void searchChanged();
  void selectionChanged();
  void grabberChanged();
  void removalChanged();
  void errorMessageChanged();
  void deletingChanged();
  void isTerminatingChanged();
  void torrentUploadLimitsChanged();
  void canPauseChanged();
  void canResumeChanged();
  void hasCompletedChanged();
  void activeCountChanged();
  void totalBytesPerSecondChanged();
  void settingChanged(zelto::DownloadManager::Setting setting);
  void historySampled();
  void clipboardLinksChanged();

 private:
  void schedule();
  void listChanged(const DownloadManager::ListChange& change);
  void itemChanged(const Uuid& id, FieldMask mask);
  void follow(const DownloadManager::ItemPtr& item);
  void resubscribeItems();

  AppModel& model_;
  ChangeSet pending_;
  bool flushPending_ = false;
  bool historyPending_ = false;
  bool clipboardPending_ = false;
  // What the last flush emitted, so that a flush signals only real changes.
  bool canPause_ = false;
  bool canResume_ = false;
  bool hasCompleted_ = false;
  int64_t activeCount_ = 0;
  double totalBytesPerSecond_ = 0;
  std::map<Uuid, Subscription> itemSubs_;
  Subscription modelSub_, listSub_, settingsSub_, historySub_, clipboardSub_;
};

}  // namespace zelto

Q_DECLARE_METATYPE(zelto::ChangeSet)
