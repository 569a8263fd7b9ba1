/*
 * Gathers the notifications of the model, its manager, items, history and clipboard into few Qt
 * signals. Most callbacks only mark what changed and call schedule(), which queues one flushNow();
 * the flush takes the collected state, emits flushed with it, then the signals of single
 * properties. Setting changes are the exception and pass straight through. The getters read the
 * model itself, so they can be ahead of the signals until the flush has run.
 */
#include "bridge/AppModelQt.hpp"

#include <algorithm>

#include "services/AppModel.hpp"

namespace zelto {

namespace {

// The item fields whose change marks the totals for a re-read; a flush holding only other item
// fields skips them.
constexpr FieldMask totalsBits = DownloadItem::bit(DownloadItem::Field::status) |
                                 DownloadItem::bit(DownloadItem::Field::bytesPerSecond) |
                                 DownloadItem::bit(DownloadItem::Field::uploadBytesPerSecond);

}  // namespace

AppModelQt::AppModelQt(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
  qRegisterMetaType<zelto::ChangeSet>();
  // The cached values are seeded before any subscription exists, so the first flush signals only
  // what differs from this moment.
  canPause_ = model_.canPause();
  canResume_ = model_.canResume();
  hasCompleted_ = model_.hasCompleted();
  activeCount_ = model_.manager().activeCount();
  totalBytesPerSecond_ = model_.manager().totalBytesPerSecond();
  modelSub_ = model_.subscribe([this](FieldMask mask) {
    pending_.model |= mask;
    schedule();
  });
  listSub_ = model_.manager().subscribeListChanges(
      [this](const DownloadManager::ListChange& change) { listChanged(change); });
  settingsSub_ = model_.manager().subscribeSettings(
      [this](DownloadManager::Setting s) { Q_EMIT settingChanged(s); });
  historySub_ = model_.history().subscribe([this](FieldMask) {
    historyPending_ = true;
    schedule();
  });
  clipboardSub_ = model_.clipboard().subscribe([this](FieldMask mask) {
    if (mask & fieldBit(ClipboardWatcher::Field::links)) {
      clipboardPending_ = true;
      schedule();
    }
  });
  resubscribeItems();
}

AppModelQt::~AppModelQt() = default;

DownloadManager& AppModelQt::manager() const {
  return model_.manager();
}

QString AppModelQt::search() const {
  return QString::fromStdString(model_.search());
}
void AppModelQt::setSearch(const QString& s) {
  model_.setSearch(s.toStdString());
}
QString AppModelQt::errorMessage() const {
  return QString::fromStdString(model_.errorMessage().value_or(""));
}
bool AppModelQt::isTerminating() const {
  return model_.isTerminating();
}
bool AppModelQt::canPause() const {
  return model_.canPause();
}
bool AppModelQt::canResume() const {
  return model_.canResume();
}
bool AppModelQt::hasCompleted() const {
  return model_.hasCompleted();
}
qint64 AppModelQt::activeCount() const {
  return model_.manager().activeCount();
}
double AppModelQt::totalBytesPerSecond() const {
  return model_.manager().totalBytesPerSecond();
}

// While the flag is set, further changes join the flush already queued. The queued connection
// makes it run from the event loop, not inside the notifying call.
void AppModelQt::schedule() {
  if (flushPending_) return;
  flushPending_ = true;
  QMetaObject::invokeMethod(
      this, [this] { flushNow(); }, Qt::QueuedConnection);
}

void AppModelQt::listChanged(const DownloadManager::ListChange& change) {
  using Kind = DownloadManager::ListChange::Kind;
  pending_.listChanged = true;
  pending_.totalsChanged = true;
  ListEdits& edits = pending_.list;
  switch (change.kind) {
    case Kind::appended: {
      edits.appended.insert(edits.appended.end(), change.ids.begin(), change.ids.end());
      // At the end of the list in this order, unless another subscriber has changed the list
      // meanwhile: only then looked up one by one, a search per id of a long batch.
      const auto& items = model_.manager().items();
      const size_t n = change.ids.size();
      // The size test comes first because items.size() - n is unsigned and would wrap. With 10
      // items and 3 ids, items[7] to items[9] are compared with ids 0 to 2.
      bool tail = items.size() >= n;
      for (size_t i = 0; tail && i < n; ++i)
        tail = items[items.size() - n + i]->id() == change.ids[i];
      if (tail) {
        for (size_t i = items.size() - n; i < items.size(); ++i) follow(items[i]);
        break;
      }
      for (const Uuid& id : change.ids) {
        // An id no longer listed is not followed, though it stays in edits.appended.
        auto it = std::find_if(items.rbegin(), items.rend(),
                               [&](const auto& item) { return item->id() == id; });
        if (it != items.rend()) follow(*it);
      }
      break;
    }
    case Kind::removed:
      edits.removed.insert(edits.removed.end(), change.ids.begin(), change.ids.end());
      // Only the subscription goes: changes already collected for the id stay in pending_.items,
      // so a receiver can meet the id of a download that has left the list.
      for (const Uuid& id : change.ids) itemSubs_.erase(id);
      break;
    case Kind::reordered:
    case Kind::reset:
      edits.reordered = true;
      resubscribeItems();
      break;
  }
  schedule();
}

void AppModelQt::itemChanged(const Uuid& id, FieldMask mask) {
  pending_.items[id] |= mask;
  if (mask & totalsBits) pending_.totalsChanged = true;
  schedule();
}

// Does nothing for an id already followed, so no item is subscribed twice. The callback captures
// the id, not the shared item, and so does not keep the download alive.
void AppModelQt::follow(const DownloadManager::ItemPtr& item) {
  const Uuid id = item->id();
  if (itemSubs_.count(id)) return;
  itemSubs_.emplace(id, item->subscribe([this, id](FieldMask m) { itemChanged(id, m); }));
}

// Rebuilds the map to match the list, moving over the subscriptions of ids that are still there;
// those left in kept are destroyed on return.
void AppModelQt::resubscribeItems() {
  std::map<Uuid, Subscription> kept = std::exchange(itemSubs_, {});
  for (const auto& item : model_.manager().items()) {
    if (auto it = kept.find(item->id()); it != kept.end()) {
      itemSubs_.emplace(item->id(), std::move(it->second));
    } else {
      follow(item);
    }
  }
}

void AppModelQt::flushNow() {
  // A flush already posted finds nothing and stays silent.
  flushPending_ = false;
  // The flag and the collected state are cleared before anything is emitted, so a change made by a
  // slot lands in a fresh set and queues another flush.
  ChangeSet changes = std::exchange(pending_, ChangeSet{});
  bool history = std::exchange(historyPending_, false);
  bool clipboard = std::exchange(clipboardPending_, false);
  const bool any = !changes.empty();
  if (any) Q_EMIT flushed(changes);

  using F = AppModel::Field;
  const std::pair<F, void (AppModelQt::*)()> fields[] = {
      {F::filter, &AppModelQt::filterChanged},
      {F::search, &AppModelQt::searchChanged},
      {F::selection, &AppModelQt::selectionChanged},
      {F::grabber, &AppModelQt::grabberChanged},
      {F::removal, &AppModelQt::removalChanged},
      {F::errorMessage, &AppModelQt::errorMessageChanged},
      {F::deleting, &AppModelQt::deletingChanged},
      {F::isTerminating, &AppModelQt::isTerminatingChanged},
      {F::torrentUploadLimits, &AppModelQt::torrentUploadLimitsChanged},
  };
  for (auto [field, signal] : fields) {
    if (changes.model & AppModel::bit(field)) Q_EMIT(this->*signal)();
  }

  // Any change re-reads these values and the cached copy decides: a count going from 2 to 3 and
  // back to 2 between flushes emits nothing. The copy is stored before the signal, so a nested
  // flush compares with the new value.
  if (any) {
    auto update = [this](auto& last, auto now, void (AppModelQt::*signal)()) {
      if (last == now) return;
      last = now;
      Q_EMIT(this->*signal)();
    };
    update(canPause_, model_.canPause(), &AppModelQt::canPauseChanged);
    update(canResume_, model_.canResume(), &AppModelQt::canResumeChanged);
    update(hasCompleted_, model_.hasCompleted(), &AppModelQt::hasCompletedChanged);
    if (changes.totalsChanged) {
      update(activeCount_, model_.manager().activeCount(), &AppModelQt::activeCountChanged);
      update(totalBytesPerSecond_, model_.manager().totalBytesPerSecond(),
             &AppModelQt::totalBytesPerSecondChanged);
    }
  }
  if (history) Q_EMIT historySampled();
  if (clipboard) Q_EMIT clipboardLinksChanged();
}

// Joins without cancelling: an id appended in one set and removed in the other ends up in both
// lists. Item masks are ORed, so 1 and 4 give 5.
void ChangeSet::merge(const ChangeSet& later) {
  listChanged |= later.listChanged;
  list.appended.insert(list.appended.end(), later.list.appended.begin(), later.list.appended.end());
  list.removed.insert(list.removed.end(), later.list.removed.begin(), later.list.removed.end());
  list.reordered |= later.list.reordered;
  for (const auto& [id, mask] : later.items) items[id] |= mask;
  model |= later.model;
  totalsChanged |= later.totalsChanged;
}

}  // namespace zelto
