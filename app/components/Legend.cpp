/*
 * Paints a small rounded square in a theme colour and pairs it with a text in a row. legendEntry
 * returns a container that owns both through Qt's parent links, and hands out the swatch on
 * request, so that a caller can recolour it later.
 */
#include "components/Legend.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace zelto {

Swatch::Swatch(ColorRole role, qreal opacity, QWidget* parent)
    : QWidget(parent), role_(role), opacity_(opacity) {
  setFixedSize(6, 6);
}

void Swatch::setColour(ColorRole role, qreal opacity) {
  if (role == role_ && opacity == opacity_) return;
  role_ = role;
  opacity_ = opacity;
  update();
}

QColor Swatch::colour() const {
  QColor c = Theme::color(role_, palette());
  // Scales the role's own alpha instead of replacing it: 0.5 at opacity 0.4 paints at 0.2.
  c.setAlphaF(c.alphaF() * opacity_);
  return c;
}

void Swatch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour());
  p.drawRoundedRect(QRectF(rect()), 1, 1);
}

QWidget* legendEntry(const QString& label, ColorRole role, qreal opacity, QWidget* parent,
                     Swatch** swatch) {
  auto* w = new QWidget(parent);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(4);
  auto* s = new Swatch(role, opacity, w);
  h->addWidget(s);
  auto* text = new QLabel(label, w);
  text->setTextFormat(Qt::PlainText);
  h->addWidget(text);
  // Borrowed: the swatch is deleted with w.
  if (swatch) *swatch = s;
  return w;
}

}  // namespace zelto
