// The menus of the main window: File, View and Downloads, with keys from the shortcut table
// and enabled states that follow every flush. Each action tests its own disabled rule again
// when it fires, since a key can arrive before the next flush.
#pragma once

#include <QAction>
#include <QMenuBar>
#include <QObject>
#include <functional>
#include <map>

#include "bridge/Shortcuts.hpp"

namespace zelto {

class AppModelQt;
class UserDefaults;

class DownloadCommands : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> openMainWindow;  // shown, raised, activated
    std::function<void()> openSettings;
    std::function<void()> requestQuit;
    std::function<void(bool visible)> setSidebarVisible;
  };

  DownloadCommands(AppModelQt& bridge, UserDefaults& defaults, Hooks hooks,
                   QObject* parent = nullptr);

  // Adds the three menus to the bar.
  void install(QMenuBar* bar);
  QAction* action(Command command) const { return actions_.at(command); }
  // Re-reads every enabled state and title.
  void refresh();

 private:
  QAction* make(Command command, const QString& title, std::function<bool()> enabled,
                std::function<void()> run);

  AppModelQt& bridge_;
  UserDefaults& defaults_;
  Hooks hooks_;
  bool sidebarVisible_ = true;
  std::map<Command, QAction*> actions_;
  std::map<Command, std::function<bool()>> enabled_;
};

}  // namespace zelto
