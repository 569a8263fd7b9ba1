/*
 * Aims the commands' shared actions at the given downloads and lists those actions in a new menu
 * that deletes itself when closed.
 */
#include "views/DownloadContextMenu.hpp"

#include <QMenu>

#include <vector>

#include "bridge/DownloadCommands.hpp"
#include "components/Icons.hpp"
#include "components/Theme.hpp"

namespace zelto {

QMenu* buildDownloadContextMenu(DownloadCommands& commands, const std::set<Uuid>& ids,
                                QWidget* parent) {
  // Comes before the actions are used, because they act on whatever the commands were last aimed
  // at.
  if (!commands.aimAt(ids)) return nullptr;
  auto* menu = new QMenu(parent);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QColor iconColour = Theme::color(ColorRole::primary);
  struct Entry {
    ItemCommand command;
    const char* symbol;  // null: no icon
  };
  using C = ItemCommand;
  const std::vector<std::vector<Entry>> groups = {
      {{C::resume, "play"}, {C::pause, "pause"}, {C::retry, "arrow.clockwise"}},
      {{C::reveal, "folder"}, {C::open, "arrow.up.forward.square"}},
      {{C::copyLink, nullptr}, {C::copyFilePath, nullptr}},
      {{C::remove, nullptr}, {C::removeAndDeleteFiles, nullptr}},
  };
  for (const auto& group : groups) {
    if (!menu->isEmpty()) menu->addSeparator();
    for (const Entry& e : group) {
      QAction* a = commands.action(e.command);
      // The action is shared, so its icon and symbol property stay set after this menu is gone.
      if (e.symbol) {
        a->setIcon(Icons::icon(QString::fromLatin1(e.symbol), iconColour));
        a->setProperty(Icons::symbolProperty, QString::fromLatin1(e.symbol));
      }
      // Adding an action does not hand over ownership, so deleting the menu leaves the shared
      // actions alive.
      menu->addAction(a);
    }
  }
  return menu;
}

}  // namespace zelto
