/*
 * Maps a download status to a word and a colour role, then measures and paints the two as a dot
 * with text, on a capsule when asked. paint calls sizeHint to place its box and both use the same
 * spacing constants, so a change to one measure must keep the two in step. The widget holds just
 * the status and the capsule flag, and passes its own font and palette to these functions.
 */
#include "components/StatusPill.hpp"

#include <QFontMetrics>
#include <QPainter>

namespace zelto {

StatusStyle statusStyle(DownloadStatus status) {
  struct Entry {
    DownloadStatus status;
    const char* label;
    ColorRole colour;
  };
  // The table holds untranslated words: the macro only marks them for extraction, in the same
  // "QObject" context that tr() uses below. Translating at each call lets a translator installed
  // later take effect.
  static constexpr Entry entries[] = {
      {DownloadStatus::queued, QT_TRANSLATE_NOOP("QObject", "Queued"), ColorRole::secondary},
      {DownloadStatus::probing, QT_TRANSLATE_NOOP("QObject", "Connecting"), ColorRole::accent},
      {DownloadStatus::downloading, QT_TRANSLATE_NOOP("QObject", "Downloading"), ColorRole::accent},
      {DownloadStatus::paused, QT_TRANSLATE_NOOP("QObject", "Paused"), ColorRole::secondary},
      {DownloadStatus::completed, QT_TRANSLATE_NOOP("QObject", "Completed"), ColorRole::green},
      {DownloadStatus::failed, QT_TRANSLATE_NOOP("QObject", "Failed"), ColorRole::red},
  };
  for (const Entry& e : entries) {
    if (e.status == status) return {QObject::tr(e.label), e.colour};
  }
  // A value outside the table gets an empty word, not an error.
  return {QString(), ColorRole::secondary};
}

namespace StatusPill {

QSize sizeHint(const QFont& font, DownloadStatus status, bool pill) {
  QFontMetrics fm(font);
  int w = dot + spacing + fm.horizontalAdvance(statusStyle(status).label);
  int h = std::max(dot, fm.height());
  // A word 60 wide in a font 14 high measures 70 × 14 plain and 84 × 20 as a capsule.
  if (pill) {
    w += 2 * padX;
    h += 2 * padY;
  }
  return {w, h};
}

void paint(QPainter& p, const QRect& rect, const QFont& font, DownloadStatus status, bool pill,
           const QPalette& palette, const QColor& textColour) {
  const StatusStyle style = statusStyle(status);
  const QColor colour = Theme::color(style.colour, palette);
  const QSize hint = sizeHint(font, status, pill);
  // Centred by the hint's height: 20 in a rect 30 high starts 5 below its top. The width never
  // exceeds the rect's.
  QRect box(rect.left(), rect.top() + (rect.height() - hint.height()) / 2,
            std::min(hint.width(), rect.width()), hint.height());
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (pill) {
    QColor tint = colour;
    // Scaled from the role's own alpha, so the capsule stays a faint shade of the dot's colour.
    tint.setAlphaF(colour.alphaF() * 0.09);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(box), box.height() / 2.0, box.height() / 2.0);
  }
  QRect content = pill ? box.adjusted(padX, padY, -padX, -padY) : box;
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  // center() names a whole pixel and 0.5 moves to its middle: in content 15 high from 0 that is
  // 7.5, so the dot spans 5 to 10.
  p.drawEllipse(QRectF(content.left(), content.center().y() + 0.5 - dot / 2.0, dot, dot));
  p.setFont(font);
  p.setPen(textColour);
  // To the cell's edge: elided only when the cell itself is too narrow.
  QRect text(content.left() + dot + spacing, content.top(),
             rect.right() - content.left() - dot - spacing + 1, content.height());
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(style.label, Qt::ElideRight, text.width()));
  p.restore();
}

}  // namespace StatusPill

StatusPillWidget::StatusPillWidget(DownloadStatus status, bool pill, QWidget* parent)
    : QWidget(parent), status_(status), pill_(pill) {
  setFont(Theme::font(FontRole::caption));
  setAccessibleName(statusStyle(status).label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusPillWidget::setStatus(DownloadStatus status) {
  if (status == status_) return;
  status_ = status;
  setAccessibleName(statusStyle(status).label);
  // Words differ in width, and with a Fixed policy the layout must ask for sizeHint again.
  updateGeometry();
  update();
}

QSize StatusPillWidget::sizeHint() const {
  return StatusPill::sizeHint(font(), status_, pill_);
}

void StatusPillWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  StatusPill::paint(p, rect(), font(), status_, pill_, palette(),
                    Theme::color(ColorRole::primary, palette()));
}

}  // namespace zelto
