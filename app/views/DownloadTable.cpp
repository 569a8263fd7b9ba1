#include "views/DownloadTable.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>

#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/AnimationClock.hpp"
#include "components/PaletteFollow.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"
#include "views/DownloadContextMenu.hpp"
#include "views/DownloadListModel.hpp"
#include "views/DownloadRowDelegate.hpp"
#include "views/FittingHeader.hpp"

namespace zelto {

namespace {

// The columns' minimum and ideal widths, the name first to give way and the one to take spare
// width; the figure columns' follow the font as well (fitFigures).
ColumnLayout columnLayout() {
  using C = DownloadListModel;
  ColumnLayout layout;
  layout.widths = {{160, 230}, {68, 86},   {112, 144}, {90, 100},
                   {54, 54},   {140, 156}, {114, 120}, {70, 80}};
  // The name first; then the columns whose texts still fit at their minimums (the bar shrinks,
  // "12 peers · 4 seeds", "Downloading", "59 minutes"); the figures last.
  layout.shrinkOrder = {C::name,  C::progress, C::connections, C::status,
                        C::added, C::speed,    C::size};
  layout.stretch = C::name;
  return layout;
}

// Size, Speed and ETA never narrower than their longest figures in the table's font, so that
// none is cut ("628.00…" drops its unit, "13m…" its seconds).
void fitFigures(FittingHeader& header, const QFont& font) {
  using C = DownloadListModel;
  const ColumnLayout columns = columnLayout();
  for (auto [column, texts] :
       {std::pair{C::size, Cells::widestSizes()}, std::pair{C::speed, Cells::widestSpeeds()},
        std::pair{C::eta, Cells::widestEtas()}}) {
    const ColumnWidth given = columns.widths[static_cast<size_t>(column)];
    const int need = DownloadRowDelegate::textColumnWidth(font, texts);
    header.setColumnWidths(column, {std::max(given.minimum, need), std::max(given.ideal, need)});
  }
}

constexpr FieldMask statusBit = DownloadItem::bit(DownloadItem::Field::status);

}  // namespace

DownloadTable::DownloadTable(AppModelQt& bridge, RefreshPulse& pulse, DownloadCommands& commands,
                             AnimationClock& clock, MotionPreference& motion, QWidget* parent)
    : QTableView(parent), bridge_(bridge), commands_(commands), clock_(clock) {
  AppModel& model = bridge.model();
  const Clock* wall = &model.ports().clock;
  list_ = new DownloadListModel([wall] { return wall->wallNow().sinceReferenceDate; }, this);
  proxy_ = new DownloadSortFilterProxy(this);
  proxy_->setSourceModel(list_);
  proxy_->setPredicate([&model](const DownloadItem& item) { return model.isShown(item); });
  delegate_ = new DownloadRowDelegate(clock, motion, this);
  setModel(proxy_);
  setItemDelegate(delegate_);

  setObjectName(QStringLiteral("downloadTable"));
  setAccessibleName(tr("Downloads"));
  setShowGrid(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setSortingEnabled(false);

  QHeaderView* rows = verticalHeader();
  rows->hide();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(shortRow);
  rows->setMinimumSectionSize(shortRow);

  header_ = new FittingHeader(this);
  setHorizontalHeader(header_);
  QHeaderView* header = header_;
  header->setStretchLastSection(false);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setSectionResizeMode(DownloadListModel::eta, QHeaderView::Fixed);
  header_->setColumnLayout(columnLayout());
  fitFigures(*header_, font());
  connect(header, &QHeaderView::sectionClicked, this, &DownloadTable::headerClicked);
  // The header flips its own indicator on a click; the sort order decides what it shows.
  connect(header, &QHeaderView::sortIndicatorChanged, this,
          [this](int section, Qt::SortOrder order) {
            const SortKey& k = proxy_->sortKeys().front();
            const int column = DownloadSortFilterProxy::columnOf(k.field);
            const Qt::SortOrder want = k.ascending ? Qt::AscendingOrder : Qt::DescendingOrder;
            if (section != column || order != want)
              horizontalHeader()->setSortIndicator(column, want);
          });
  setSortKeys(DownloadSortFilterProxy::defaultKeys());
  header->setSortIndicator(DownloadListModel::added, Qt::DescendingOrder);

  list_->setItems(model.manager().items());
  connect(&bridge, &AppModelQt::flushed, this, &DownloadTable::onFlushed);
  connect(&pulse, &RefreshPulse::refresh, this, &DownloadTable::onPulse);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &DownloadTable::viewSelectionChanged);
  // Rows that move outside a list change (a re-sort, a download leaving the filter).
  connect(proxy_, &QAbstractItemModel::rowsRemoved, this, [this] {
    if (!following_) pruneHidden();
  });
  auto rowsMoved = [this] {
    if (following_) return;
    applyRowHeights();
    pushSelection();
  };
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(proxy_, signal, this, rowsMoved);
  }
  connect(proxy_, &QAbstractItemModel::layoutChanged, this, rowsMoved);
  connect(proxy_, &QAbstractItemModel::modelReset, this, rowsMoved);
  connect(&clock, &AnimationClock::frame, this, &DownloadTable::animateFrame);
  connect(&motion, &MotionPreference::changed, this, &DownloadTable::updateAnimation);

  addedTimer_.setInterval(1000);
  connect(&addedTimer_, &QTimer::timeout, this, [this] {
    const int x = columnViewportPosition(DownloadListModel::added);
    viewport()->update(QRect(x, 0, columnWidth(DownloadListModel::added), viewport()->height()));
  });
  applyRowHeights();
  pushSelection();
  followPalette(this, [this] { applySelectionColours(); });
}

void DownloadTable::applySelectionColours() {
  // The style fills selected rows with Highlight: the theme's tint over the base, text unchanged.
  // Only those roles are the table's own; the rest follow the application palette.
  const QPalette app = QApplication::palette();
  QPalette p = app;
  p.setResolveMask(0);
  const QColor base = app.color(QPalette::Base);
  auto over = [&](QColor c) {
    const qreal a = c.alphaF();
    return QColor::fromRgbF(c.redF() * a + base.redF() * (1 - a),
                            c.greenF() * a + base.greenF() * (1 - a),
                            c.blueF() * a + base.blueF() * (1 - a));
  };
  p.setColor(QPalette::Active, QPalette::Highlight, over(Theme::selection(app, true)));
  p.setColor(QPalette::Inactive, QPalette::Highlight, over(Theme::selection(app, false)));
  for (auto g : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(g, QPalette::HighlightedText, app.color(g, QPalette::Text));
  }
  setPalette(p);
}

void DownloadTable::changeEvent(QEvent* e) {
  QTableView::changeEvent(e);
  if (e->type() == QEvent::FontChange) fitFigures(*header_, font());
}

DownloadTable::~DownloadTable() {
  clock_.unsubscribe(this);
}

void DownloadTable::setSortKeys(std::vector<SortKey> keys) {
  proxy_->setSortKeys(std::move(keys));
  // Read back from the proxy, since an empty list was replaced there by the default keys.
  const SortKey& k = proxy_->sortKeys().front();
  horizontalHeader()->setSortIndicator(DownloadSortFilterProxy::columnOf(k.field),
                                       k.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void DownloadTable::headerClicked(int section) {
  setSortKeys(DownloadSortFilterProxy::afterClick(proxy_->sortKeys(), section));
}

Uuid DownloadTable::idOf(const QModelIndex& proxyIndex) const {
  const DownloadItem* item = DownloadListModel::itemOf(proxyIndex);
  return item ? item->id() : Uuid();
}

void DownloadTable::onFlushed(const ChangeSet& changes) {
  constexpr FieldMask filterBits =
      AppModel::bit(AppModel::Field::filter) | AppModel::bit(AppModel::Field::search);
  const bool rowsChange = changes.listChanged || (changes.model & filterBits);
  {
    // Qt's own selection updates while rows move are not the user's: written back, the stale
    // rows would join a selection the model has just set (showAdded). The model's selection
    // is pushed once the rows stand.
    // Rows may leave in hundreds of runs: heights, pruning and the selection follow once, after
    // the last, instead of walking every row and the whole selection per run.
    const bool wasSyncing = std::exchange(syncing_, true);
    const bool wasFollowing = std::exchange(following_, true);
    if (changes.listChanged) list_->followList(bridge_.model().manager().items(), changes.list);
    if (changes.model & filterBits) proxy_->refilter();
    following_ = wasFollowing;
    syncing_ = wasSyncing;
  }
  if (rowsChange) {
    applyRowHeights();
    pruneHidden();
  }
  if (rowsChange || (changes.model & AppModel::bit(AppModel::Field::selection))) pushSelection();
  if (changes.listChanged) updateAnimation();
}

void DownloadTable::onPulse(const ChangeSet& changes) {
  if (changes.items.empty()) return;
  const bool status = std::any_of(changes.items.begin(), changes.items.end(),
                                  [](const auto& change) { return change.second & statusBit; });
  list_->applyFields(changes.items,
                     DownloadSortFilterProxy::columnOf(proxy_->sortKeys().front().field));
  if (status) applyRowHeights();
  updateAnimation();
}

// Replaces the app model's selection with the ids of the selected rows plus those not listed yet.
// An id that is listed but not selected here is dropped.
void DownloadTable::viewSelectionChanged() {
  if (syncing_) return;
  std::set<Uuid> ids;
  for (const QModelIndex& i : selectionModel()->selectedRows()) ids.insert(idOf(i));
  // Ids whose rows have not arrived yet stay selected (showAdded selects before they list).
  for (const Uuid& id : bridge_.model().selection()) {
    if (list_->rowOf(id) < 0) ids.insert(id);
  }
  bridge_.model().setSelection(std::move(ids));
}

void DownloadTable::pushSelection() {
  std::set<Uuid> want, have;
  std::vector<int> rows;
  for (const Uuid& id : bridge_.model().selection()) {
    const int source = list_->rowOf(id);
    if (source < 0) continue;
    const QModelIndex row = proxy_->mapFromSource(list_->index(source, 0));
    if (!row.isValid()) continue;
    want.insert(id);
    rows.push_back(row.row());
  }
  // One range per run of adjacent rows: Qt answers "is this row selected" by walking the
  // ranges, so 6,000 one-row ranges made every such question, and each paint, slow.
  std::sort(rows.begin(), rows.end());
  QItemSelection selection;
  const int last = DownloadListModel::columnCount_ - 1;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
    selection.append(QItemSelectionRange(proxy_->index(rows[i], 0), proxy_->index(rows[j], last)));
    i = j + 1;
  }
  for (const QModelIndex& i : selectionModel()->selectedRows()) have.insert(idOf(i));
  if (want == have) return;
  // Restored, not cleared: a push during a flush must not let the flush's own row moves write
  // a half-updated selection back to the model.
  const bool wasSyncing = std::exchange(syncing_, true);
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  syncing_ = wasSyncing;
  ++pushes_;
}

// Drops selected ids whose rows are listed but filtered out, so that an action cannot reach a row
// the user no longer sees. Ids with no row in the list yet are kept.
void DownloadTable::pruneHidden() {
  AppModel& model = bridge_.model();
  std::set<Uuid> kept;
  for (const Uuid& id : model.selection()) {
    const int source = list_->rowOf(id);
    if (source < 0 || proxy_->mapFromSource(list_->index(source, 0)).isValid()) kept.insert(id);
  }
  if (kept != model.selection()) model.setSelection(std::move(kept));
}

void DownloadTable::applyRowHeights() {
  QHeaderView* rows = verticalHeader();
  const int n = proxy_->rowCount();
  for (int r = 0; r < n; ++r) {
    const int h =
        proxy_->index(r, 0).data(DownloadListModel::TallRole).toBool() ? tallRow : shortRow;
    if (rows->sectionSize(r) != h) rows->resizeSection(r, h);
  }
}

void DownloadTable::updateAnimation() {
  bool need = false;
  if (isVisible()) {
    const int first = std::max(0, rowAt(0));
    int last = rowAt(viewport()->height() - 1);
    if (last < 0) last = proxy_->rowCount() - 1;
    for (int r = first; r <= last && !need; ++r) {
      const DownloadItem* item = DownloadListModel::itemOf(proxy_->index(r, 0));
      need = item && item->isActive();
    }
  }
  need = need && !delegate_->reduceMotion();
  if (need == animating_) return;
  animating_ = need;
  if (need) {
    clock_.subscribe(this);
  } else {
    clock_.unsubscribe(this);
  }
}

void DownloadTable::animateFrame() {
  if (!animating_) return;
  const int first = std::max(0, rowAt(0));
  int last = rowAt(viewport()->height() - 1);
  if (last < 0) last = proxy_->rowCount() - 1;
  for (int r = first; r <= last; ++r) {
    const QModelIndex i = proxy_->index(r, DownloadListModel::progress);
    const DownloadItem* item = DownloadListModel::itemOf(i);
    if (item && item->isActive()) viewport()->update(visualRect(i));
  }
}

void DownloadTable::showEvent(QShowEvent* e) {
  QTableView::showEvent(e);
  addedTimer_.start();
  updateAnimation();
}

void DownloadTable::hideEvent(QHideEvent* e) {
  QTableView::hideEvent(e);
  addedTimer_.stop();
  updateAnimation();
}

void DownloadTable::scrollContentsBy(int dx, int dy) {
  QTableView::scrollContentsBy(dx, dy);
  // Sideways scrolling leaves the same rows on screen, so only a vertical move needs the check.
  if (dy) updateAnimation();
}

void DownloadTable::keyPressEvent(QKeyEvent* e) {
  AppModel& model = bridge_.model();
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // With nothing selected the key is still accepted and does not travel on, unlike Space
      // below.
      if (!model.selection().empty()) model.primaryAction(model.selection());
      e->accept();
      return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
      model.requestRemoval(model.selection(), false);
      e->accept();
      return;
    case Qt::Key_Space:
      if (model.selection().empty()) {
        // Not consumed: the key goes on to the next handler.
        e->ignore();
        return;
      }
      model.toggle(model.selectedItems());
      e->accept();
      return;
    default:
      QTableView::keyPressEvent(e);
  }
}

void DownloadTable::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    // A right press leaves the selection as it is; the menu decides what it acts on.
    setFocus(Qt::MouseFocusReason);
    e->accept();
    return;
  }
  QTableView::mousePressEvent(e);
}

void DownloadTable::mouseDoubleClickEvent(QMouseEvent* e) {
  const QModelIndex index = indexAt(e->position().toPoint());
  if (!index.isValid() || e->button() != Qt::LeftButton) return;
  std::set<Uuid> ids = idsAt(e->position().toPoint());
  bridge_.model().primaryAction(ids);
  e->accept();
}

// With rows A and B selected, a point on A gives the whole selection and a point on C gives C
// alone. The whole selection includes ids that have no row yet. Double clicks and the context menu
// both use this rule.
std::set<Uuid> DownloadTable::idsAt(const QPoint& pos) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return {};
  std::set<Uuid> ids{idOf(index)};
  if (selectionModel()->isRowSelected(index.row(), {})) {
    const auto& sel = bridge_.model().selection();
    ids.insert(sel.begin(), sel.end());
  }
  return ids;
}

QMenu* DownloadTable::contextMenuAt(const QPoint& pos) {
  const std::set<Uuid> ids = idsAt(pos);
  if (ids.empty()) return nullptr;
  return buildDownloadContextMenu(commands_, ids, this);
}

void DownloadTable::contextMenuEvent(QContextMenuEvent* e) {
  // Delivered through the viewport: the position is in its coordinates.
  if (QMenu* menu = contextMenuAt(e->pos())) menu->popup(e->globalPos());
  e->accept();
}

}  // namespace zelto
