// One QAction per command, owned here and shared by the menu bar, the main toolbar and the
// table's context menu, so that a command's title, keys, enabled rule and help text are
// written once. One action per command also means one action per key sequence: Qt fires
// neither of two actions that share one. An action tests its rule again when it fires, since
// a key can arrive before the next flush.
#pragma once

#include <QAction>
#include <QMenuBar>
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/Uuid.hpp"
#include "bridge/Shortcuts.hpp"

namespace zelto {

class AppModelQt;
class DownloadItem;
class UserDefaults;

// The context menu's commands: they act on the downloads the menu was opened for.
enum class ItemCommand {
  resume,
  pause,
  retry,
  reveal,
  open,
  copyLink,
  copyFilePath,
  remove,
  removeAndDeleteFiles,
};

class DownloadCommands : public QObject {
  Q_OBJECT
 public:
  // Each may be left empty (a view shown without the shell).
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
  // Re-reads every enabled state, title and help text.
  void refresh();

  // Points the context menu's actions at the listed downloads among `ids` and sets their
  // enabled states; false when none is listed. They find their downloads again when chosen,
  // so a download removed while the menu is open is never touched.
  bool aimAt(const std::set<Uuid>& ids);
  QAction* action(ItemCommand command) const { return itemActions_.at(command); }

 private:
  using Items = std::vector<std::shared_ptr<DownloadItem>>;
  struct ItemEntry;
  void make(Command command, std::function<bool()> enabled, std::function<void()> run);
  QString title(Command command) const;

  AppModelQt& bridge_;
  UserDefaults& defaults_;
  Hooks hooks_;
  bool sidebarVisible_ = true;
  std::map<Command, QAction*> actions_;
  std::map<Command, std::function<bool()>> enabled_;
  std::map<ItemCommand, QAction*> itemActions_;
  std::map<ItemCommand, std::function<bool(const Items&, bool removing)>> itemEnabled_;
  std::set<Uuid> targets_;
};

}  // namespace zelto
