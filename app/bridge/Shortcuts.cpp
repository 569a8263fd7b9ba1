/*
 * Maps each command to its key sequences and formats the first of them into help texts.
 */
#include "bridge/Shortcuts.hpp"

namespace zelto {

QList<QKeySequence> shortcuts(Command command) {
  switch (command) {
    case Command::addLinks:
      return {QKeySequence(Qt::CTRL | Qt::Key_N)};
    case Command::openTorrentFile:
      return {QKeySequence(Qt::CTRL | Qt::Key_O)};
    case Command::settings:
      return {QKeySequence(Qt::CTRL | Qt::Key_Comma)};
    case Command::quit:
      return {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    case Command::pauseAll:
      return {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P)};
    case Command::resumeAll:
      return {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R)};
    case Command::reveal:
      return {QKeySequence(Qt::CTRL | Qt::Key_R)};
    case Command::remove:
      // Delete stands first and so is the key shown in help texts; Backspace triggers the command
      // too.
      return {QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)};
    case Command::toggleInspector:
      return {QKeySequence(Qt::CTRL | Qt::Key_I)};
    // The switch has no default case, so a compiler can warn about a command that is added without
    // an entry here.
    case Command::clearCompleted:
    case Command::toggleSidebar:
      return {};
  }
  return {};
}

QString withShortcut(const QString& title, Command command) {
  auto keys = shortcuts(command);
  if (keys.isEmpty()) return title;
  // first() needs a non-empty list, which the return above ensures.
  return title + " (" + keys.first().toString(QKeySequence::NativeText) + ")";
}

}  // namespace zelto
