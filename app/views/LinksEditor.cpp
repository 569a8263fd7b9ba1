/*
 * Splits drags by their source: the editor's own go to QPlainTextEdit, others are offered to
 * LinkDrop on entry and to the drop handler on release.
 */
#include "views/LinksEditor.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTextCursor>

#include "services/LinkDrop.hpp"

namespace zelto {

LinksEditor::LinksEditor(QWidget* parent) : QPlainTextEdit(parent) {
  setAcceptDrops(true);
  // Tab moves to the next field instead of typing a tab character.
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void LinksEditor::setTextAtEnd(const QString& text) {
  // A separate cursor leaves the user's cursor object alone, and insertText() keeps the undo
  // history, which setPlainText() would clear.
  QTextCursor c(document());
  c.movePosition(QTextCursor::End);
  c.insertText(text);
}

bool LinksEditor::isExternal(const QDropEvent* e) const {
  // A drag from another application has a null source and so counts as external.
  return e->source() != this && e->source() != viewport();
}

void LinksEditor::dragEnterEvent(QDragEnterEvent* e) {
  if (!isExternal(e)) return QPlainTextEdit::dragEnterEvent(e);
  if (e->mimeData() && LinkDrop::canAccept(*e->mimeData())) {
    e->acceptProposedAction();
  } else {
    e->ignore();
  }
}

void LinksEditor::dragMoveEvent(QDragMoveEvent* e) {
  if (!isExternal(e)) return QPlainTextEdit::dragMoveEvent(e);
  // No drop caret: the text lands at the end whatever the position.
  e->acceptProposedAction();
}

void LinksEditor::dropEvent(QDropEvent* e) {
  if (!isExternal(e)) return QPlainTextEdit::dropEvent(e);
  if (onDrop_ && e->mimeData() && onDrop_(*e->mimeData())) {
    e->acceptProposedAction();
  } else {
    e->ignore();
  }
}

}  // namespace zelto
