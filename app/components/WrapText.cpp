#include "components/WrapText.hpp"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <cmath>

namespace zelto {

WrapText::WrapText(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setAcceptRichText(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Read-only text takes no drop: a drop over it goes on to the window around it.
  setAcceptDrops(false);
  viewport()->setAcceptDrops(false);
  document()->setDocumentMargin(0);
  // Transparent by its fills, not by a style sheet, which would take the text colour and the
  // font its owner gives it.
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  connect(document(), &QTextDocument::contentsChanged, this, [this] { updateGeometry(); });
}

void WrapText::setText(const QString& text) {
  // Setting equal text again would drop the reader's selection.
  if (text == toPlainText()) return;
  setPlainText(text);
  updateGeometry();
}

int WrapText::heightForWidth(int width) const {
  // Measured on a copy, since setting the width on the live document would disturb its layout.
  QTextDocument* d = document()->clone();
  // A negative width would switch wrapping off.
  d->setTextWidth(std::max(1, width));
  int h = static_cast<int>(std::ceil(d->size().height()));
  delete d;
  return h;
}

QSize WrapText::sizeHint() const {
  int w = width() > 0 ? width() : 200;
  return {w, heightForWidth(w)};
}

QSize WrapText::minimumSizeHint() const {
  return {20, fontMetrics().height()};
}

void WrapText::resizeEvent(QResizeEvent* e) {
  QTextEdit::resizeEvent(e);
  int h = heightForWidth(width());
  // The comparison ends the recursion, as setFixedHeight can cause another resize.
  if (h != height()) setFixedHeight(h);
}

}  // namespace zelto
