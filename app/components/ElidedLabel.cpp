#include "components/ElidedLabel.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QSizePolicy>
#include <QStyle>

namespace zelto {

QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return {};
  // Not wrapped: Qt lays a rich tooltip out in a word-wrapped label of its own choosing of
  // width, which broke a link at its slashes into lines of a few characters.
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
         QStringLiteral("</p>");
}

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setToolTip(plainToolTip(text));
  setAccessibleName(text);
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(text_, Qt::ElideMiddle, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
  QFontMetrics fm = fontMetrics();
  // horizontalAdvance rounds; a pixel short of the real width would cut the text.
  return {fm.horizontalAdvance(text_) + 2, fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  QFontMetrics fm = fontMetrics();
  return {fm.horizontalAdvance(QStringLiteral("…")) * 3, fm.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

}  // namespace zelto
