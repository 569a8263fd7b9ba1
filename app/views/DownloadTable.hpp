// The eight-column table of the listed downloads. Its selection is a view of the model's
// selection by id; its sort order is its own and starts again after a placeholder page.
#pragma once

#include <QTableView>
#include <QTimer>

#include <set>

#include "base/Uuid.hpp"
#include "views/DownloadSortFilterProxy.hpp"

namespace zelto {

class AnimationClock;
class AppModelQt;
class DownloadCommands;
class DownloadListModel;
class DownloadRowDelegate;
class FittingHeader;
class MotionPreference;
class RefreshPulse;
struct ChangeSet;

class DownloadTable : public QTableView {
  Q_OBJECT
 public:
  DownloadTable(AppModelQt& bridge, RefreshPulse& pulse, DownloadCommands& commands,
                AnimationClock& clock, MotionPreference& motion, QWidget* parent = nullptr);
  ~DownloadTable() override;

  DownloadListModel& listModel() const { return *list_; }
  DownloadSortFilterProxy& proxy() const { return *proxy_; }
  DownloadRowDelegate& rowDelegate() const { return *delegate_; }
  FittingHeader& fittingHeader() const { return *header_; }

  const std::vector<SortKey>& sortKeys() const { return proxy_->sortKeys(); }
  void setSortKeys(std::vector<SortKey> keys);
  void resetSortOrder() { setSortKeys(DownloadSortFilterProxy::defaultKeys()); }
  // The ids a right click at this viewport point acts on; empty off the rows.
  std::set<Uuid> idsAt(const QPoint& viewportPos) const;
  // The menu a right click there opens, or null.
  QMenu* contextMenuAt(const QPoint& viewportPos);
  // Rows whose selection this view set, for the tests of the model → view sync.
  int selectionPushes() const { return pushes_; }
  bool isAnimating() const { return animating_; }

  static constexpr int shortRow = 24;
  static constexpr int tallRow = 38;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void changeEvent(QEvent* e) override;

 private:
  void applySelectionColours();
  void onFlushed(const ChangeSet& changes);
  void onPulse(const ChangeSet& changes);
  void headerClicked(int section);
  void viewSelectionChanged();
  void pushSelection();
  void pruneHidden();
  void applyRowHeights();
  void updateAnimation();
  void animateFrame();
  Uuid idOf(const QModelIndex& proxyIndex) const;

  AppModelQt& bridge_;
  DownloadCommands& commands_;
  AnimationClock& clock_;
  DownloadListModel* list_;
  DownloadSortFilterProxy* proxy_;
  DownloadRowDelegate* delegate_;
  FittingHeader* header_;
  QTimer addedTimer_;
  bool syncing_ = false;
  bool following_ = false;  // inside a list change: rows follow once it is applied
  bool animating_ = false;
  int pushes_ = 0;
};

}  // namespace zelto
