/*
 * Each paint reads what it needs through the index's roles and chooses the drawing by column, so
 * the delegate keeps no row data and takes the proxy's indexes as they come. The progress bar also
 * needs the animation clock's time and the motion preference; both are held by reference and must
 * outlive the delegate. The width helper adds the same horizontal padding that painting takes off,
 * so a column sized by it has room for its texts.
 */
#include "views/DownloadRowDelegate.hpp"

#include <QAbstractItemView>
#include <QPainter>

#include "components/AnimationClock.hpp"
#include "components/Icons.hpp"
#include "components/SegmentBar.hpp"
#include "components/StatusPill.hpp"
#include "components/Theme.hpp"
#include "views/DownloadListModel.hpp"

namespace zelto {

namespace {
constexpr int padX = 4;
}

DownloadRowDelegate::DownloadRowDelegate(AnimationClock& clock, MotionPreference& motion,
                                         QObject* parent)
    : QStyledItemDelegate(parent), clock_(clock), motion_(motion) {}

// With 8 as the font's widest digit, "59m59s" is measured as "88m88s". An empty list gives the
// padding alone, 8 pixels.
int DownloadRowDelegate::textColumnWidth(const QFont& font, const QStringList& texts) {
  const QFontMetrics metrics(font);
  // Every digit as the font's widest, so that any figure of the same form fits too.
  QChar widestDigit = QLatin1Char('0');
  for (char d = '1'; d <= '9'; ++d) {
    if (metrics.horizontalAdvance(QLatin1Char(d)) > metrics.horizontalAdvance(widestDigit))
      widestDigit = QLatin1Char(d);
  }
  int widest = 0;
  for (QString t : texts) {
    for (QChar& c : t) {
      if (c.isDigit()) c = widestDigit;
    }
    widest = std::max(widest, metrics.horizontalAdvance(t));
  }
  return widest + 2 * padX;
}

bool DownloadRowDelegate::reduceMotion() const {
  return motion_.reduceMotion();
}

QSize DownloadRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  return {80, index.data(DownloadListModel::TallRole).toBool() ? 38 : 24};
}

void DownloadRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  // Counted before the validity check, so a call with an invalid index counts too. The early
  // return comes before save(), which keeps save() and restore() paired.
  ++paints_;
  if (!index.isValid()) return;
  const QPalette& pal = option.palette;
  p->save();

  const QColor primary = Theme::color(ColorRole::primaryOnBase, pal);
  QColor secondary = primary;
  secondary.setAlphaF(0.55);
  const QRect cell = option.rect.adjusted(padX, 0, -padX, 0);
  const QFont body = option.font;
  const QFont caption = Theme::font(FontRole::caption);
  const QString display = index.data(Qt::DisplayRole).toString();
  auto text = [&](const QRect& r, const QString& s, const QColor& c, const QFont& f,
                  Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter,
                  Qt::TextElideMode elide = Qt::ElideRight) {
    // The text is elided with the metrics of the font set here; measuring with another font could
    // cut it too late or too early.
    p->setFont(f);
    p->setPen(c);
    p->drawText(r, align, QFontMetrics(f).elidedText(s, elide, r.width()));
  };

  switch (index.column()) {
    case DownloadListModel::name: {
      const QString symbol = index.data(DownloadListModel::SymbolRole).toString();
      const qreal dpr = p->device()->devicePixelRatioF();
      QPixmap icon = Icons::pixmap(symbol, 16, secondary, dpr);
      QRect iconBox(cell.left(), cell.center().y() - 8, 18, 16);
      p->drawPixmap(iconBox.left() + 1, iconBox.top(), icon);
      // The text starts 26 pixels in, 18 for the icon box and 8 for the gap. Eliding in the middle
      // keeps the end of the name, such as its extension, in view.
      text(cell.adjusted(18 + 8, 0, 0, 0), display, primary, body, Qt::AlignLeft | Qt::AlignVCenter,
           Qt::ElideMiddle);
      break;
    }
    case DownloadListModel::progress: {
      const int percentW = 32, spacing = 7;
      // The percentage keeps its 32 pixels and the bar takes what is left: an option.rect 112 wide
      // gives a cell of 104 and a bar of 65. At 47 or less the bar is skipped and only the text is
      // drawn.
      QRect barBox(cell.left(), cell.center().y() - 2, cell.width() - percentW - spacing, 6);
      if (barBox.width() > 0) {
        const auto bar = index.data(DownloadListModel::BarRole).value<SegmentBarInput>();
        // The clock is read at each paint, so a repaint is enough to advance the animation.
        auto drawing = SegmentBar::primitives(bar, barBox.width(), 6, false, motion_.reduceMotion(),
                                              p->device()->devicePixelRatioF(), clock_.now());
        SegmentBar::paint(*p, QRectF(barBox), drawing, pal);
      }
      // QRect::right() is left + width - 1, so the + 1 makes this box end exactly at the cell's
      // edge.
      text(QRect(cell.right() - percentW + 1, cell.top(), percentW, cell.height()), display,
           secondary, caption, Qt::AlignRight | Qt::AlignVCenter);
      break;
    }
    case DownloadListModel::speed: {
      const QString up = index.data(DownloadListModel::SecondLineRole).toString();
      if (up.isEmpty()) {
        text(cell, display, primary, body);
      } else {
        QFontMetrics fb(body), fc(caption);
        // The two lines are centred as one block: heights of 16 and 13 give 30. QRect::bottom() is
        // the last pixel row inside, so the + 2 below leaves the one-pixel gap counted here.
        const int h = fb.height() + 1 + fc.height();
        QRect top(cell.left(), cell.center().y() - h / 2, cell.width(), fb.height());
        text(top, display, primary, body);
        text(QRect(cell.left(), top.bottom() + 2, cell.width(), fc.height()), up, secondary,
             caption);
      }
      break;
    }
    case DownloadListModel::size:
    case DownloadListModel::eta:
    case DownloadListModel::connections:
      text(cell, display, secondary, body);
      break;
    case DownloadListModel::status: {
      const auto status =
          static_cast<DownloadStatus>(index.data(DownloadListModel::StatusRole).toInt());
      StatusPill::paint(*p, cell, caption, status, false, pal, primary);
      break;
    }
    case DownloadListModel::added:
      text(cell, display, secondary, caption);
      break;
    default:
      break;
  }
  p->restore();
}

}  // namespace zelto
