/*
 * Shows the download filters as a flat tree of section headers and selectable rows, whose delegate
 * draws an icon, a title of up to two lines and a count. A row carries its position in filters()
 * as FilterIndexRole; a header carries none, and that absence is how the code tells the two apart.
 * Counts are redone by recount(), reached from the bridge when the list changes and from the pulse
 * when an item's status or filename does. Selection runs both ways between the view and the
 * model's filter, with syncing_ stopping the view's own updates from echoing back.
 */
#include "views/SidebarView.hpp"

#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/Icons.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"

namespace zelto {

namespace {

// Three statuses get a colour of their own; every other case falls to the secondary colour, so a
// newly added case draws in grey tones without a change here.
ColorRole iconColour(const DownloadFilter& f) {
  switch (f.which()) {
    case DownloadFilter::Case::active:
      return ColorRole::accent;
    case DownloadFilter::Case::completed:
      return ColorRole::green;
    case DownloadFilter::Case::failed:
      return ColorRole::red;
    default:
      return ColorRole::secondary;
  }
}

// A row's metrics: its rect inside the selection inset, the title box between icon and count.
constexpr int inset = 6, iconLeft = 6, iconSize = 16, gap = 8, minRowHeight = 28;

// What is left for the title once both insets, the icon, the gaps and the count are taken off. In
// a row 180 wide with a count 20 wide that is 180 - 12 - 6 - 16 - 8 - 8 - 20 - 8 = 102: the title
// runs from 36 to 138, the count from 146 to 166. paint() places its boxes by the same constants,
// so the two must change together.
int titleWidth(int rowWidth, const QFont& caption, const QString& count) {
  return rowWidth - 2 * inset - iconLeft - iconSize - gap - gap -
         QFontMetrics(caption).horizontalAdvance(count) - gap;
}

// sizeHint() and paint() each wrap the title for themselves with the same font, width formula and
// titleLines(). If one wrapped differently, the lines drawn would not fit the height reserved for
// them.
class SidebarDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    const bool section = !i.data(SidebarView::FilterIndexRole).isValid();
    if (section) return {o.rect.width(), 26};
    // The height for the title's lines at the width the list has now.
    const auto* view = qobject_cast<const QAbstractItemView*>(o.widget);
    // The viewport's width, because the option's rect need not yet hold the row's final width
    // while sizes are being asked for.
    const int width = view ? view->viewport()->width() : o.rect.width();
    const QStringList lines =
        SidebarView::titleLines(o.font, i.data(Qt::DisplayRole).toString(),
                                titleWidth(width, Theme::font(FontRole::caption),
                                           i.data(SidebarView::CountRole).toString()));
    const int text = static_cast<int>(lines.size()) * QFontMetrics(o.font).lineSpacing();
    // Ten pixels of padding around the text, but never less than minRowHeight. With a line spacing
    // of 16, one line needs 26 and gets 28, and two lines get 42.
    return {width, std::max(minRowHeight, text + 2 * 2 + 2 + 4)};
  }
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    // Section rows are not enabled (arrow keys pass over them), yet their headers read as
    // text: every colour comes from the palette's enabled colours, never its disabled ones.
    QPalette pal = o.palette;
    pal.setCurrentColorGroup((o.state & QStyle::State_Active) ? QPalette::Active
                                                              : QPalette::Inactive);
    // The painter is shared with the other rows, so both ways out of this method have to restore
    // it.
    p->save();
    const QVariant fi = i.data(SidebarView::FilterIndexRole);
    if (!fi.isValid()) {
      QFont f = Theme::font(FontRole::caption);
      f.setWeight(QFont::DemiBold);
      p->setFont(f);
      p->setPen(Theme::color(ColorRole::secondary, pal));
      p->drawText(o.rect.adjusted(10, 6, -8, 0), Qt::AlignLeft | Qt::AlignVCenter,
                  i.data(Qt::DisplayRole).toString());
      p->restore();
      return;
    }
    // The stored index is used without a range check: it holds because the rows are built from
    // this same list, which does not change afterwards.
    const DownloadFilter& filter = SidebarView::filters()[static_cast<size_t>(fi.toInt())];
    const QRect r = o.rect.adjusted(inset, 1, -inset, -1);
    if (o.state & QStyle::State_Selected) {
      const bool focused = o.widget && o.widget->hasFocus();
      p->setRenderHint(QPainter::Antialiasing);
      p->setPen(Qt::NoPen);
      p->setBrush(Theme::selection(pal, focused));
      p->drawRoundedRect(QRectF(r), 5, 5);
    }
    const QString symbol = QString::fromStdString(filter.symbol());
    QPixmap icon = Icons::pixmap(symbol, iconSize, Theme::color(iconColour(filter), pal),
                                 p->device()->devicePixelRatioF());
    p->drawPixmap(r.left() + iconLeft, r.center().y() - 7, icon);
    const QFont caption = Theme::font(FontRole::caption);
    const QString count = i.data(SidebarView::CountRole).toString();
    p->setFont(caption);
    p->setPen(Theme::color(ColorRole::secondary, pal));
    p->drawText(r.adjusted(0, 0, -gap, 0), Qt::AlignRight | Qt::AlignVCenter, count);
    p->setFont(o.font);
    p->setPen(Theme::color(ColorRole::primary, pal));
    const int left = r.left() + iconLeft + iconSize + gap;
    const int w = titleWidth(o.rect.width(), caption, count);
    const QStringList lines =
        SidebarView::titleLines(o.font, i.data(Qt::DisplayRole).toString(), w);
    const int lineHeight = QFontMetrics(o.font).lineSpacing();
    // Centres the block of lines on the row. Two lines of 16 start 16 above the centre, one line
    // starts 8 above it.
    int y = r.center().y() - static_cast<int>(lines.size()) * lineHeight / 2;
    for (const QString& line : lines) {
      p->drawText(QRect(left, y, w, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += lineHeight;
    }
    p->restore();
  }
};

}  // namespace

// Built once, on first use, with the statuses first and the kinds after them. The rows store
// positions in this list and the constructor starts the second section where the statuses end, so
// the order matters to both.
const std::vector<DownloadFilter>& SidebarView::filters() {
  static const std::vector<DownloadFilter> all = [] {
    std::vector<DownloadFilter> v(DownloadFilter::statuses().begin(),
                                  DownloadFilter::statuses().end());
    for (FileKind k : FileKinds::all) v.push_back(DownloadFilter::ofKind(k));
    return v;
  }();
  return all;
}

SidebarView::SidebarView(AppModelQt& bridge, RefreshPulse& pulse, QWidget* parent)
    : QTreeView(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("sidebar"));
  setAccessibleName(tr("Download filters"));
  setHeaderHidden(true);
  setRootIsDecorated(false);
  setIndentation(0);
  setItemsExpandable(false);
  // Headers, one-line rows and wrapped rows differ in height; with uniform heights the view would
  // give them all the height of one.
  setUniformRowHeights(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFrameShape(QFrame::NoFrame);
  setItemDelegate(new SidebarDelegate(this));
  setMinimumWidth(180);
  setMaximumWidth(250);

  auto section = [this](const QString& title) {
    auto* row = new QStandardItem(title);
    // Not enabled: arrow keys pass over it instead of clearing the filter.
    row->setFlags(Qt::NoItemFlags);
    row->setData(title, Qt::AccessibleTextRole);
    rows_.appendRow(row);
  };
  const auto& all = filters();
  for (size_t i = 0; i < all.size(); ++i) {
    if (i == 0) section(tr("Downloads"));
    // i counts filters, not rows. The headers shift the rows, so filter 0 sits in row 1 and the
    // first kind two rows below its index; indexOf() therefore looks up the role instead of
    // computing a row.
    if (i == DownloadFilter::statuses().size()) section(tr("Kinds"));
    auto* row = new QStandardItem(QString::fromStdString(all[i].title()));
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    row->setData(static_cast<int>(i), FilterIndexRole);
    row->setData(QString::fromStdString(all[i].symbol()), Qt::UserRole + 10);
    // A tool tip may read its text as rich text, so markup characters in a title are escaped.
    row->setToolTip(QString::fromStdString(all[i].title()).toHtmlEscaped());
    rows_.appendRow(row);
  }
  // Setting the model gives the view a new selection model, so this has to come before
  // selectFromModel() and before the connection to selectionChanged.
  setModel(&rows_);
  recount();
  selectFromModel();
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &SidebarView::selectionToModel);
  connect(&bridge, &AppModelQt::filterChanged, this, &SidebarView::selectFromModel);
  connect(&pulse, &RefreshPulse::refresh, this, &SidebarView::onPulse);
  connect(&bridge, &AppModelQt::flushed, this, [this](const ChangeSet& c) {
    if (c.listChanged) recount();
  });
}

// A title that fits comes back as one line. Otherwise the text layout finds only where the first
// line ends, and the remainder is elided by the font metrics. "Disk images" in a width that holds
// just its first word gives "Disk" and "images", the space at the cut being trimmed. A single word
// that is too long breaks inside itself.
QStringList SidebarView::titleLines(const QFont& font, const QString& title, int width) {
  // A narrow row or a wide count can make the computed width zero or negative.
  width = std::max(width, 1);
  const QFontMetrics metrics(font);
  if (metrics.horizontalAdvance(title) <= width) return {title};
  QTextLayout layout(title, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  first.setLineWidth(width);
  layout.endLayout();
  const int cut = first.textLength();
  // The second line takes the rest, cut at its end when even two lines are not enough.
  return {title.left(cut).trimmed(),
          metrics.elidedText(title.mid(cut).trimmed(), Qt::ElideRight, width)};
}

void SidebarView::resizeEvent(QResizeEvent* e) {
  QTreeView::resizeEvent(e);
  // Titles wrap at the new width: the rows' heights follow.
  scheduleDelayedItemsLayout();
}

// Gives an invalid index when no row holds the filter; countText() and accessibleText() then
// return an empty string.
QModelIndex SidebarView::indexOf(const DownloadFilter& f) const {
  const auto& all = filters();
  for (int r = 0; r < rows_.rowCount(); ++r) {
    QVariant fi = rows_.item(r)->data(FilterIndexRole);
    if (fi.isValid() && all[static_cast<size_t>(fi.toInt())] == f) return rows_.index(r, 0);
  }
  return {};
}

QString SidebarView::countText(const DownloadFilter& f) const {
  return indexOf(f).data(CountRole).toString();
}

QString SidebarView::accessibleText(const DownloadFilter& f) const {
  return indexOf(f).data(Qt::AccessibleTextRole).toString();
}

// Pulses that change neither the list, a status nor a filename are ignored, since a recount tests
// every filter against every item. If a filter came to match on another field, that field's bit
// would have to join the mask, or its count would lag.
void SidebarView::onPulse(const ChangeSet& changes) {
  constexpr FieldMask bits = DownloadItem::bit(DownloadItem::Field::status) |
                             DownloadItem::bit(DownloadItem::Field::filename);
  bool hit = changes.listChanged;
  for (const auto& [id, mask] : changes.items) hit = hit || (mask & bits);
  if (hit) recount();
}

void SidebarView::recount() {
  const auto& items = bridge_.model().manager().items();
  const auto& all = filters();
  QLocale locale;
  bool changed = false;
  for (int r = 0; r < rows_.rowCount(); ++r) {
    QStandardItem* row = rows_.item(r);
    QVariant fi = row->data(FilterIndexRole);
    if (!fi.isValid()) continue;
    const DownloadFilter& f = all[static_cast<size_t>(fi.toInt())];
    qlonglong n = 0;
    for (const auto& item : items) n += f.matches(*item) ? 1 : 0;
    const QString text = locale.toString(n);
    // Only a changed text is written. On the first pass the role is still empty, which differs
    // even from "0", so each filter row gets its count and accessible text then.
    if (row->data(CountRole).toString() != text) {
      changed = true;
      row->setData(text, CountRole);
      // The three values go in with one arg() call, so a percent sign and digit inside a title are
      // not taken for a placeholder.
      row->setData(
          tr("%1, %2 %3").arg(row->text(), text, n == 1 ? tr("download") : tr("downloads")),
          Qt::AccessibleTextRole);
    }
  }
  // A wider count leaves its title less room: the heights are laid out again.
  if (changed) scheduleDelayedItemsLayout();
}

void SidebarView::selectFromModel() {
  const auto& filter = bridge_.model().filter();
  const QModelIndex want = filter ? indexOf(*filter) : QModelIndex();
  const QModelIndexList have = selectionModel()->selectedRows();
  // Nothing to do when the view already agrees: exactly the wanted row is selected, or no row when
  // there is no filter. This also ends the round trip if setFilter() in selectionToModel() leads
  // back here.
  if (want.isValid() ? (have.size() == 1 && have.front() == want) : have.isEmpty()) return;
  // Changing the selection emits selectionChanged at once, within the calls below. The flag makes
  // selectionToModel() ignore it instead of setting the filter again.
  syncing_ = true;
  if (want.isValid()) {
    selectionModel()->setCurrentIndex(want, QItemSelectionModel::ClearAndSelect);
  } else {
    selectionModel()->clearSelection();
  }
  syncing_ = false;
}

void SidebarView::selectionToModel() {
  if (syncing_) return;
  const QModelIndexList sel = selectionModel()->selectedRows();
  // Stays empty when no row is selected, which clears the model's filter.
  std::optional<DownloadFilter> f;
  if (!sel.isEmpty()) {
    QVariant fi = sel.front().data(FilterIndexRole);
    if (fi.isValid()) f = filters()[static_cast<size_t>(fi.toInt())];
  }
  bridge_.model().setFilter(f);
}

}  // namespace zelto
