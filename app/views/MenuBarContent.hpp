// MenuBarContent is the tray panel, the window a click on the tray icon toggles.
// It shows the running downloads (the first five, each with its name, slim segment bar, percent
// and speed), pause or resume everything, the total speed, and buttons to open the main window
// or quit. It reads the model only while shown, and once on show.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "base/Uuid.hpp"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace zelto {

class AnimationClock;
class AppModelQt;
class DownloadItem;
class ElidedLabel;
class MotionPreference;
class RefreshPulse;
class SegmentBarWidget;

// One running download, kept by id while it stays listed.
class MenuBarRow : public QWidget {
 public:
  MenuBarRow(std::shared_ptr<DownloadItem> item, AnimationClock& clock, MotionPreference& motion,
             QWidget* parent);
  void refresh();
  const std::shared_ptr<DownloadItem>& item() const { return item_; }
  ElidedLabel* name() const { return name_; }
  QLabel* percent() const { return percent_; }
  QLabel* peers() const { return peers_; }
  QLabel* rate() const { return rate_; }

 private:
  std::shared_ptr<DownloadItem> item_;
  ElidedLabel* name_;
  SegmentBarWidget* bar_;
  QLabel* percent_;
  QLabel* peers_;
  QLabel* rate_;
};

class MenuBarContent : public QWidget {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> openWindow;   // shows and raises the main window
    std::function<void()> requestQuit;  // the application's quit request, never quit()
  };
  MenuBarContent(AppModelQt& bridge, RefreshPulse& pulse, AnimationClock& clock,
                 MotionPreference& motion, Hooks hooks, QWidget* parent = nullptr);

  static constexpr int panelWidth = 310;
  static constexpr int maxRows = 5;

  QLabel* activeCount() const { return activeCount_; }
  QWidget* emptyState() const { return empty_; }
  // In list order.
  std::vector<MenuBarRow*> rows() const;
  QToolButton* pauseButton() const { return pause_; }
  QToolButton* resumeButton() const { return resume_; }
  QLabel* totalRate() const { return total_; }
  QToolButton* openButton() const { return open_; }
  QToolButton* quitButton() const { return quit_; }

  // Reads the model now (the panel calls it on show and, while shown, on changes).
  void refresh();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void refreshIfShown();

  AppModelQt& bridge_;
  AnimationClock& clock_;
  MotionPreference& motion_;
  Hooks hooks_;
  QLabel* activeCount_;
  QWidget* empty_;
  QWidget* rowBox_;
  QVBoxLayout* rowLayout_;
  std::map<Uuid, MenuBarRow*> rows_;
  QToolButton* pause_;
  QToolButton* resume_;
  QLabel* total_;
  QToolButton* open_;
  QToolButton* quit_;
};

}  // namespace zelto
