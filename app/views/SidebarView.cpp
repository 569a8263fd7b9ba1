#include "views/SidebarView.hpp"

#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QStyledItemDelegate>

#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/Icons.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"

namespace zelto {

namespace {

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

class SidebarDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    const bool section = !i.data(SidebarView::FilterIndexRole).isValid();
    return {o.rect.width(), section ? 26 : 28};
  }
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    const QPalette& pal = o.palette;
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
    const DownloadFilter& filter = SidebarView::filters()[static_cast<size_t>(fi.toInt())];
    const QRect r = o.rect.adjusted(6, 1, -6, -1);
    if (o.state & QStyle::State_Selected) {
      const bool focused = o.widget && o.widget->hasFocus();
      p->setRenderHint(QPainter::Antialiasing);
      p->setPen(Qt::NoPen);
      p->setBrush(Theme::selection(pal, focused));
      p->drawRoundedRect(QRectF(r), 5, 5);
    }
    const QString symbol = QString::fromStdString(filter.symbol());
    QPixmap icon = Icons::pixmap(symbol, 16, Theme::color(iconColour(filter), pal),
                                 p->device()->devicePixelRatioF());
    p->drawPixmap(r.left() + 6, r.center().y() - 7, icon);
    const QFont caption = Theme::font(FontRole::caption);
    const QString count = i.data(SidebarView::CountRole).toString();
    const int countW = QFontMetrics(caption).horizontalAdvance(count);
    p->setFont(caption);
    p->setPen(Theme::color(ColorRole::secondary, pal));
    p->drawText(r.adjusted(0, 0, -8, 0), Qt::AlignRight | Qt::AlignVCenter, count);
    p->setFont(o.font);
    p->setPen(Theme::color(ColorRole::primary, pal));
    QRect title = r.adjusted(6 + 16 + 8, 0, -8 - countW - 8, 0);
    p->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(o.font).elidedText(i.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                title.width()));
    p->restore();
  }
};

}  // namespace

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
    if (i == DownloadFilter::statuses().size()) section(tr("Kinds"));
    auto* row = new QStandardItem(QString::fromStdString(all[i].title()));
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    row->setData(static_cast<int>(i), FilterIndexRole);
    row->setData(QString::fromStdString(all[i].symbol()), Qt::UserRole + 10);
    row->setToolTip(QString::fromStdString(all[i].title()).toHtmlEscaped());
    rows_.appendRow(row);
  }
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
  for (int r = 0; r < rows_.rowCount(); ++r) {
    QStandardItem* row = rows_.item(r);
    QVariant fi = row->data(FilterIndexRole);
    if (!fi.isValid()) continue;
    const DownloadFilter& f = all[static_cast<size_t>(fi.toInt())];
    qlonglong n = 0;
    for (const auto& item : items) n += f.matches(*item) ? 1 : 0;
    const QString text = locale.toString(n);
    if (row->data(CountRole).toString() != text) {
      row->setData(text, CountRole);
      row->setData(
          tr("%1, %2 %3").arg(row->text(), text, n == 1 ? tr("download") : tr("downloads")),
          Qt::AccessibleTextRole);
    }
  }
}

void SidebarView::selectFromModel() {
  const auto& filter = bridge_.model().filter();
  const QModelIndex want = filter ? indexOf(*filter) : QModelIndex();
  const QModelIndexList have = selectionModel()->selectedRows();
  if (want.isValid() ? (have.size() == 1 && have.front() == want) : have.isEmpty()) return;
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
  std::optional<DownloadFilter> f;
  if (!sel.isEmpty()) {
    QVariant fi = sel.front().data(FilterIndexRole);
    if (fi.isValid()) f = filters()[static_cast<size_t>(fi.toInt())];
  }
  bridge_.model().setFilter(f);
}

}  // namespace zelto
