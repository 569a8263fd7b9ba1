/*
 * Feeds the sheet's list of links from LinkGrabberState and paints each row by hand. sync() copies
 * the state's links and prepares one LinkRow for each; data() serves those rows but asks the state
 * for the tick on every read, so ticks are kept in one place. A click or Space goes through the
 * delegate's editorEvent() to setData(), which writes the state and then signals the view. After
 * the links or ticks change in the state by another way, sync() must run for the list to show it.
 */
#include "views/LinkList.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include "components/ElidedLabel.hpp"
#include "components/Icons.hpp"
#include "components/Theme.hpp"
#include "views/ViewLabels.hpp"

namespace zelto {

using ViewLabels::q;

// --- Model -------------------------------------------------------------------------------------

LinkListModel::LinkListModel(LinkGrabberState& state, QObject* parent)
    : QAbstractListModel(parent), state_(state) {}

// Counts the copy taken by the last sync(), not the state's present list, so the view sees a new
// count only inside a model reset. A valid parent is itself a row, and rows of a flat list have no
// children.
int LinkListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(links_.size());
}

QVariant LinkListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const LinkRow& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return q(row.name);
    case Qt::ToolTipRole:
      return plainToolTip(q(row.tooltip));
    case Qt::CheckStateRole:
      return state_.isChecked(link(index.row())) ? Qt::Checked : Qt::Unchecked;
    case SymbolRole:
      return q(row.symbol);
    case HostRole:
      return q(row.host);
    case MagnetRole:
      return row.magnet;
    default:
      return {};
  }
}

Qt::ItemFlags LinkListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Without ItemIsSelectable a row can be ticked but not selected. The delegate checks the
  // user-checkable flag before it flips anything.
  return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
}

bool LinkListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount()) return false;
  // Any value other than Qt::Checked unticks, a partial check included. The state is written
  // before both signals, so their receivers read the new tick.
  state_.setChecked(link(index.row()), value.toInt() == Qt::Checked);
  Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
  Q_EMIT toggled();
  return true;
}

void LinkListModel::sync() {
  const auto& links = state_.links();
  if (links == links_) {
    // With the same links there is no reset, so scroll position and current row survive and just
    // the ticks are read again. An empty list has no last row to name: rowCount() - 1 would be -1.
    if (!links_.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
    return;
  }
  // rowCount() reads links_ and data() reads rows_, so both must change between the begin and end
  // of the reset. If only one had changed when the view asked, a row could point past the end of
  // rows_.
  beginResetModel();
  links_ = links;
  rows_.clear();
  rows_.reserve(links_.size());
  // Built anew from the links now listed, so the cache does not grow with each edit. Going from A,
  // B to B, C reuses the row of B, makes one for C and forgets A.
  std::map<std::string, LinkRow> known;
  for (const Url& l : links_) {
    auto it = known_.find(l.text());
    LinkRow row = it != known_.end() ? it->second : linkRow(l);
    known.emplace(l.text(), row);
    // The move comes last, since known has to copy the row while it is still whole.
    rows_.push_back(std::move(row));
  }
  known_ = std::move(known);
  endResetModel();
}

// --- Delegate ----------------------------------------------------------------------------------

namespace {

// Shared by the tick's painting and nothing else in the row; the vertical position is centred. In
// a row at 0, 0 that is 30 high, centre y is 14, so a 16 px indicator starts at x 10, y 6.
QRect indicatorRect(const QStyleOptionViewItem& option) {
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  const int w = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget);
  const int h = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget);
  const QRect r = option.rect;
  return QRect(r.left() + LinkRowDelegate::hMargin, r.center().y() - h / 2, w, h);
}

}  // namespace

// The tallest of tick, symbol and text sets the height: 14, 16 and 17 give 17 + 2 * 7 = 31. The
// width is left at 0 because paint() cuts the name to whatever width the row gets.
QSize LinkRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  const int indicator = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget);
  const int line = std::max({indicator, symbolSize, option.fontMetrics.height()});
  return QSize(0, line + 2 * vMargin);
}

void LinkRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  const QPalette& palette = option.palette;
  // The painter is shared by the rows, so the font, pen, brush and antialiasing set below must be
  // undone by restore().
  p->save();
  const QRect r = option.rect;
  // The tick as the style draws a check box.
  QStyleOptionButton check;
  check.rect = indicatorRect(option);
  check.state = (option.state & QStyle::State_Enabled) |
                (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                       : QStyle::State_Off);
  // A check box's own colours: the list's palette has a transparent base under the style sheet.
  check.palette = QApplication::palette("QCheckBox");
  style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, p, option.widget);
  // QRect::right() is the last pixel inside, hence the + 1. A 16 px tick at 10 ends at 25, so the
  // symbol starts at 32 and the name at 54.
  int x = check.rect.right() + 1 + spacing;

  const qreal dpr = option.widget ? option.widget->devicePixelRatioF() : 1.0;
  const QPixmap symbol = Icons::pixmap(index.data(LinkListModel::SymbolRole).toString(), symbolSize,
                                       Theme::color(ColorRole::secondary, palette), dpr);
  p->drawPixmap(QRect(x, r.center().y() - symbolSize / 2, symbolSize, symbolSize), symbol);
  x += symbolSize + spacing;

  // From the right: the host, then the badge; the name takes what is left, cut in the middle.
  int right = r.right() - hMargin;
  const QString host = index.data(LinkListModel::HostRole).toString();
  if (!host.isEmpty()) {
    const QFont font = Theme::font(FontRole::caption);
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(host);
    p->setFont(font);
    p->setPen(Theme::color(ColorRole::secondary, palette));
    p->drawText(QRect(right - w, r.top(), w, r.height()), Qt::AlignVCenter | Qt::AlignRight, host);
    right -= w + spacing;
  }
  const QString name = index.data(Qt::DisplayRole).toString();
  const QFontMetrics nameMetrics(option.font);
  int badgeWidth = 0;
  QString badge;
  QFont badgeFont;
  if (index.data(LinkListModel::MagnetRole).toBool()) {
    badge = tr("magnet");
    badgeFont = Theme::font(FontRole::caption2);
    // The 12 is 6 px of padding on each side, as the text is centred in the pill.
    badgeWidth = QFontMetrics(badgeFont).horizontalAdvance(badge) + 12;
  }
  // With x at 54, right at 300 and a 50 px badge, the name gets 300 - 54 - 56 = 190. In a very
  // narrow row the difference turns negative and is held at 0.
  const int room = std::max(0, right - x - (badgeWidth ? badgeWidth + spacing : 0));
  const QString shown = nameMetrics.elidedText(name, Qt::ElideMiddle, room);
  p->setFont(option.font);
  p->setPen(Theme::color(ColorRole::primary, palette));
  // The width really used, not the room, places the badge: it follows a short name directly
  // instead of standing by the host.
  const int nameWidth = std::min(room, nameMetrics.horizontalAdvance(shown));
  p->drawText(QRect(x, r.top(), nameWidth, r.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
  if (badgeWidth) {
    const QFontMetrics bm(badgeFont);
    const QRect pill(x + nameWidth + spacing, r.center().y() - (bm.height() + 4) / 2, badgeWidth,
                     bm.height() + 4);
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(Theme::color(ColorRole::quaternary, palette));
    p->drawRoundedRect(pill, 7, 7);
    p->setFont(badgeFont);
    p->setPen(Theme::color(ColorRole::secondary, palette));
    p->drawText(pill, Qt::AlignCenter, badge);
  }
  p->restore();
}

bool LinkRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (!(index.flags() & Qt::ItemIsUserCheckable) || !(option.state & QStyle::State_Enabled)) {
    return false;
  }
  bool flip = false;
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* m = static_cast<QMouseEvent*>(event);
    flip = m->button() == Qt::LeftButton && option.rect.contains(m->position().toPoint());
  } else if (event->type() == QEvent::MouseButtonPress ||
             event->type() == QEvent::MouseButtonDblClick) {
    // Taking the press without flipping leaves the change to the release, which must still lie
    // within the row; dragging off the row before letting go changes nothing.
    return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;  // taken, flips on release
  } else if (event->type() == QEvent::KeyPress) {
    flip = static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space;
  }
  if (!flip) return false;
  const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
  return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

}  // namespace zelto
