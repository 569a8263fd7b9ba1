/*
 * Keeps the full text and shortens it afresh at each paint, so a resize leaves no stored result to
 * update. setText also feeds the tooltip and the accessible name, which carry the unshortened
 * text.
 */
#include "components/ElidedLabel.hpp"

#include <QFontMetrics>
#include <QPainter>

namespace zelto {

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  // Ignored lets a layout give the label less width than its text needs; the height stays at one
  // line.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // A tooltip is rich text when it looks like markup: escaped, a name stays a name.
  setToolTip(text.isEmpty() ? QString() : QStringLiteral("<p>") + text.toHtmlEscaped() + "</p>");
  setAccessibleName(text);
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const {
  return QFontMetrics(font()).elidedText(text_, Qt::ElideMiddle, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text_), fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace zelto
