/*
 * Measures the candidates in the current font and puts the chosen one into the QLabel. The choice
 * is made again when the list, the size or the font changes.
 */
#include "components/FirstFitLabel.hpp"

#include <QEvent>
#include <QFontMetrics>

namespace zelto {

FirstFitLabel::FirstFitLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void FirstFitLabel::setCandidates(const QStringList& candidates) {
  if (candidates == candidates_) return;
  candidates_ = candidates;
  updateGeometry();
  choose();
}

int FirstFitLabel::textWidth(const QString& s) const {
  const QMargins m = contentsMargins();
  return QFontMetrics(font()).horizontalAdvance(s) + m.left() + m.right();
}

// Asks for the widest candidate, not the shown one: otherwise a label that had fallen back to a
// short text would not ask for the room to grow again.
QSize FirstFitLabel::sizeHint() const {
  int w = 0;
  for (const QString& c : candidates_) w = std::max(w, textWidth(c));
  return {w, QLabel::sizeHint().height()};
}

QSize FirstFitLabel::minimumSizeHint() const {
  const int w = candidates_.isEmpty() ? 0 : textWidth(candidates_.back());
  return {w, QLabel::minimumSizeHint().height()};
}

// With candidates 120, 80 and 40 wide, a width of 100 picks the second; an empty list gives an
// empty text.
void FirstFitLabel::choose() {
  QString pick = candidates_.isEmpty() ? QString() : candidates_.back();
  for (const QString& c : candidates_) {
    if (textWidth(c) <= width()) {
      pick = c;
      break;
    }
  }
  if (pick != text()) setText(pick);
}

void FirstFitLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  choose();
}

void FirstFitLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange) {
    updateGeometry();
    choose();
  }
}

}  // namespace zelto
