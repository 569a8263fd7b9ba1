// The one table of key sequences: the menus and the views' help texts both read it.
#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>

namespace zelto {

enum class Command {
  addLinks,
  openTorrentFile,
  settings,
  quit,
  pauseAll,
  resumeAll,
  clearCompleted,
  reveal,
  remove,
  toggleInspector,
  toggleSidebar,
};

// The keys of a command, the first being the one menus show; empty when it has none.
QList<QKeySequence> shortcuts(Command command);

// "Add Links (Ctrl+N)" for title "Add Links"; the title alone for a command without keys.
QString withShortcut(const QString& title, Command command);

}  // namespace zelto
