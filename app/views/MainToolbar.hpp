// The main window's toolbar entries: the five window-wide commands and the inspector button,
// icon-only, each the command's own action (the menu's, with its keys and rule), and the total
// speed.
#pragma once

#include <QObject>

class QAction;
class QLabel;
class QToolBar;

namespace zelto {

class AppModelQt;
class DownloadCommands;
class RefreshPulse;
struct ChangeSet;

class MainToolbar : public QObject {
  Q_OBJECT
 public:
  // Inserts its entries into `bar` before `before` (the search field's action).
  MainToolbar(AppModelQt& bridge, RefreshPulse& pulse, DownloadCommands& commands, QToolBar* bar,
              QAction* before);

  QAction* addLinks() const { return addLinks_; }
  QAction* openTorrent() const { return openTorrent_; }
  QAction* resumeAll() const { return resumeAll_; }
  QAction* pauseAll() const { return pauseAll_; }
  QAction* clearCompleted() const { return clearCompleted_; }
  QAction* inspector() const { return inspector_; }
  QLabel* speed() const { return speed_; }

  static constexpr int speedMinimumWidth = 70;

 private:
  void updateSpeed();

  AppModelQt& bridge_;
  QAction* addLinks_;
  QAction* openTorrent_;
  QAction* resumeAll_;
  QAction* pauseAll_;
  QAction* clearCompleted_;
  QAction* inspector_;
  QLabel* speed_;
};

}  // namespace zelto
