/*
 * Presents the downloads as a flat table: Cells turns an item into text, and data() picks the text
 * or value for a column and role. items_ holds the rows in order and rows_ maps each id to its
 * row, so the two must agree whenever an id is looked up. List changes come in through
 * followList(), which applies small edits directly and falls back to the full comparison in
 * setItems(). Changes inside items come through applyFields(), which turns changed fields into few
 * dataChanged signals.
 */
#include "views/DownloadListModel.hpp"

#include <QAbstractProxyModel>
#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_set>

#include "base/ByteFormat.hpp"
#include "bridge/AppModelQt.hpp"
#include "components/ElidedLabel.hpp"
#include "components/StatusPill.hpp"
#include "views/DateTexts.hpp"
#include "views/ListDiff.hpp"

namespace zelto {

namespace {

using F = DownloadItem::Field;
constexpr FieldMask bit(F f) {
  return DownloadItem::bit(f);
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

namespace Cells {

QString size(const DownloadItem& item) {
  auto total = item.totalBytes();
  return total ? q(ByteFormat::size(*total)) : QObject::tr("Unknown");
}

QString percent(double fraction) {
  // NaN and both infinities show as 0%, and a fraction of 1.2 as 100%.
  double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  // Halves to even, one rule for every shown percent.
  QLocale locale;
  // Under the default rounding mode 0.125 gives 12.5 and shows 12, while 0.375 gives 37.5 and
  // shows 38.
  return locale.toString(static_cast<qlonglong>(std::nearbyint(f * 100))) + locale.percent();
}

QString speed(const DownloadItem& item) {
  return item.isActive() ? q(ByteFormat::rate(item.bytesPerSecond())) : QString();
}

// Only a downloading torrent has an upload rate to show, so this also decides whether upload() has
// text.
bool isTall(const DownloadItem& item) {
  return item.isTorrent() && item.status() == DownloadStatus::downloading;
}

QString upload(const DownloadItem& item) {
  if (!isTall(item)) return {};
  return QObject::tr("up %1").arg(q(ByteFormat::rate(item.uploadBytesPerSecond())));
}

QString eta(const DownloadItem& item) {
  if (!item.isActive()) return {};
  auto e = item.eta();
  // An active download without an estimate shows "--"; an inactive one shows nothing at all.
  return e ? q(ByteFormat::duration(*e)) : QStringLiteral("--");
}

QStringList widestSizes() {
  QStringList out{QObject::tr("Unknown")};
  // Just below each next unit: 1023 B, then "1024.00" of KB to TB.
  for (int k = 1; k <= 5; ++k) out << q(ByteFormat::size((int64_t{1} << (10 * k)) - 1));
  return out;
}

QStringList widestSpeeds() {
  QStringList out;
  for (int k = 1; k <= 4; ++k) out << q(ByteFormat::rate(std::ldexp(1.0, 10 * k) - 1));
  return out;
}

QStringList widestEtas() {
  QStringList out;
  // The longest second, minute and hour forms; the last is 3,599,999 seconds, or 999 h 59 min 59
  // s.
  for (double seconds : {59.0, 3599.0, 999 * 3600.0 + 3599.0})
    out << q(ByteFormat::duration(seconds));
  return out;
}

QString connections(const DownloadItem& item) {
  if (item.isTorrent()) {
    if (item.status() != DownloadStatus::downloading) return {};
    // Qt's plural forms take one count per text: "%n peers", then "%n seeds".
    return QObject::tr("%1 · %2").arg(
        QObject::tr("%n peers", nullptr, static_cast<int>(item.peers())),
        QObject::tr("%n seeds", nullptr, static_cast<int>(item.seeds())));
  }
  if (!item.isActive()) return {};
  return QObject::tr("%1/%2").arg(QString::number(item.activeConnections()),
                                  QString::number(item.connectionLimit()));
}

QString nameToolTip(const DownloadItem& item) {
  if (auto path = item.url().isFile() ? item.url().filePath() : std::nullopt) {
    return QString::fromStdString(path->string());
  }
  return q(item.url().text());
}

QDateTime toDateTime(const Date& d) {
  // Rounds to the nearest millisecond instead of cutting off: 1.9996 seconds become 2000 ms.
  return QDateTime::fromMSecsSinceEpoch(std::llround(d.sinceUnixEpoch() * 1000));
}

QString addedToolTip(const DownloadItem& item) {
  QLocale locale;
  QDateTime dt = toDateTime(item.addedAt()).toLocalTime();
  return DateTexts::longDate(locale, dt.date()) + QStringLiteral(", ") +
         DateTexts::shortTime(locale, dt.time());
}

QString relativeTime(double seconds) {
  // A time in the future, as after a clock change, counts as 0 seconds. Units are cut off, not
  // rounded: 119 seconds are "1 minute" and 86399 are "23 hours".
  const auto s = static_cast<qlonglong>(std::max(0.0, std::floor(seconds)));
  auto unit = [](qlonglong n, const QString& one, const QString& many) {
    return QString::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
  };
  if (s < 60) return unit(s, QObject::tr("second"), QObject::tr("seconds"));
  if (s < 3600) return unit(s / 60, QObject::tr("minute"), QObject::tr("minutes"));
  if (s < 86400) return unit(s / 3600, QObject::tr("hour"), QObject::tr("hours"));
  return unit(s / 86400, QObject::tr("day"), QObject::tr("days"));
}

}  // namespace Cells

DownloadListModel::DownloadListModel(std::function<double()> now, QObject* parent)
    : QAbstractTableModel(parent), now_(std::move(now)) {}

int DownloadListModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent must report none; the same holds for columns.
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

int DownloadListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columnCount_;
}

QString DownloadListModel::headerText(Column c) {
  static constexpr const char* titles[] = {
      QT_TR_NOOP("Name"), QT_TR_NOOP("Size"),        QT_TR_NOOP("Progress"), QT_TR_NOOP("Speed"),
      QT_TR_NOOP("ETA"),  QT_TR_NOOP("Connections"), QT_TR_NOOP("Status"),   QT_TR_NOOP("Added"),
  };
  // The titles are looked up by column number, so they follow the order of Column; this catches a
  // missing title but not a swapped one.
  static_assert(std::size(titles) == columnCount_);
  return c >= 0 && c < columnCount_ ? tr(titles[c]) : QString();
}

QVariant DownloadListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount_) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
    return headerText(static_cast<Column>(section));
  }
  return {};
}

QVariant DownloadListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(items_.size())) return {};
  const DownloadItem& item = *items_[static_cast<size_t>(index.row())];
  const auto column = static_cast<Column>(index.column());
  switch (role) {
    case IdRole:
      return q(item.id().text());
    case TallRole:
      return Cells::isTall(item);
    case SymbolRole:
      return column == name ? Cells::fileKindSymbol(item) : QVariant();
    case SecondLineRole:
      return column == speed ? Cells::upload(item) : QVariant();
    case StatusRole:
      return static_cast<int>(item.status());
    case BarRole:
      return column == progress ? QVariant::fromValue(SegmentBarInput::from(item)) : QVariant();
    case Qt::ToolTipRole:
      if (column == name) return plainToolTip(Cells::nameToolTip(item));
      if (column == added) return Cells::addedToolTip(item);
      return {};
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      switch (column) {
        case name:
          return q(item.filename());
        case size:
          return Cells::size(item);
        case progress:
          // Assistive technology hears the bar in full, as the inspector's and the tray's.
          return role == Qt::DisplayRole ? Cells::percent(item.fraction())
                                         : SegmentBar::accessibleValue(item);
        case speed: {
          QString s = Cells::speed(item), up = Cells::upload(item);
          // The display text leaves the upload rate out because SecondLineRole delivers it; a
          // screen reader gets both in one text.
          return up.isEmpty() || role == Qt::DisplayRole ? s : s + QLatin1Char(' ') + up;
        }
        case eta:
          return Cells::eta(item);
        case connections:
          return Cells::connections(item);
        case status:
          return statusStyle(item.status()).label;
        case added:
          // now_ has to count seconds from the same reference date as addedAt(), or the age is off
          // by the distance between the two.
          return Cells::relativeTime(now_() - item.addedAt().sinceReferenceDate);
        case columnCount_:
          break;
      }
      return {};
    default:
      return {};
  }
}

void DownloadListModel::reindex() {
  // Rebuilt in full, since one removal or move shifts the rows after it.
  rows_.clear();
  for (size_t i = 0; i < items_.size(); ++i) rows_[items_[i]->id()] = static_cast<int>(i);
}

void DownloadListModel::setItems(const std::vector<ItemPtr>& next) {
  std::vector<Uuid> before, after;
  before.reserve(items_.size());
  after.reserve(next.size());
  for (const auto& i : items_) before.push_back(i->id());
  for (const auto& i : next) after.push_back(i->id());
  const ListDiff diff = listDiff(before, after);
  if (diff.empty()) return;

  // Each run is removed at once, so its numbers must still hold when its turn comes: listDiff has
  // to give the removals from the end of the list towards the start.
  for (auto [first, last] : diff.removed) removeRun(first, last);
  if (diff.reordered) {
    // Views must hear of the change before the order changes, so that they can save their
    // selection and current row as persistent indexes.
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<Uuid> oldIds;
    oldIds.reserve(items_.size());
    for (const auto& i : items_) oldIds.push_back(i->id());
    // After the removals rows_ holds exactly the ids still listed, which lets the loop below skip
    // new items; those are inserted further down.
    reindex();
    std::vector<ItemPtr> survivors;
    survivors.reserve(items_.size());
    for (const auto& i : next) {
      if (rows_.count(i->id())) survivors.push_back(i);
    }
    items_ = std::move(survivors);
    reindex();
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex& from : persistent) {
      // The old row gives the id and the id gives the new row. If A, B, C becomes C, A, B, an
      // index on A moves from row 0 to row 1. Without this, a selection would stay on the row
      // number and so on a different download.
      moved.push_back(index(rowOf(oldIds[static_cast<size_t>(from.row())]), from.column()));
    }
    changePersistentIndexList(persistent, moved);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }
  for (auto [first, last] : diff.inserted) {
    beginInsertRows({}, first, last);
    // Uses the same numbers for items_ and `next`, so runs have to arrive in ascending order:
    // everything before `first` must already match `next`.
    items_.insert(items_.begin() + first, next.begin() + first, next.begin() + last + 1);
    endInsertRows();
  }
  reindex();
  // The manager's own pointers, in case an id came back as another object.
  for (size_t i = 0; i < next.size(); ++i) items_[i] = next[i];
}

// Both ends are inclusive. rows_ is left as it was, so the caller reindexes once its last run is
// gone.
void DownloadListModel::removeRun(int first, int last) {
  beginRemoveRows({}, first, last);
  items_.erase(items_.begin() + first, items_.begin() + last + 1);
  endRemoveRows();
}

void DownloadListModel::removeRows(std::vector<int> rows) {
  // From the end, one run at a time, so that each keeps its indices.
  std::sort(rows.begin(), rows.end(), std::greater<>());
  for (size_t i = 0; i < rows.size();) {
    const int last = rows[i];
    int first = last;
    // Rows 2, 5 and 3 are sorted to 5, 3, 2 and leave as two runs, 5 to 5 and then 2 to 3. A row
    // given twice would break the runs, so the rows must be distinct.
    for (++i; i < rows.size() && rows[i] == first - 1; ++i) first = rows[i];
    removeRun(first, last);
  }
  if (!rows.empty()) reindex();
}

// Applies the recorded edits without comparing whole lists. Only the length and the new tail are
// checked against `next`; that the older rows kept their order rests on edits.reordered being
// false.
void DownloadListModel::followList(const std::vector<ItemPtr>& next, const ListEdits& edits) {
  if (edits.reordered) return setItems(next);
  std::vector<int> gone;
  // A set, so that an id recorded twice yields its row only once, as removeRows() needs.
  std::unordered_set<Uuid> removed(edits.removed.begin(), edits.removed.end());
  for (const Uuid& id : removed) {
    if (int row = rowOf(id); row >= 0) gone.push_back(row);
  }
  removeRows(std::move(gone));
  // What joined the end and is still there; anything else means the rows went their own way.
  std::vector<Uuid> joined;
  for (const Uuid& id : edits.appended) {
    // Leaves out ids that were added and removed again within the same batch, and ids that already
    // have a row.
    if (!removed.count(id) && rowOf(id) < 0) joined.push_back(id);
  }
  const size_t first = items_.size();
  // With 3 rows left and 2 joined, `next` must have 5 entries and hold the joined ids at 3 and 4,
  // in that order. If not, setItems() works out the difference from the rows as they are now.
  bool adds = first + joined.size() == next.size();
  for (size_t i = 0; adds && i < joined.size(); ++i) adds = next[first + i]->id() == joined[i];
  if (!adds) return setItems(next);
  if (joined.empty()) return;
  beginInsertRows({}, static_cast<int>(first), static_cast<int>(next.size()) - 1);
  for (size_t i = first; i < next.size(); ++i) {
    items_.push_back(next[i]);
    // Appending moves no earlier row, so the map is extended instead of rebuilt.
    rows_[next[i]->id()] = static_cast<int>(i);
  }
  endInsertRows();
}

// Accepts an index from this model or from proxies stacked on it and unwraps one proxy per step.
// An invalid index or a foreign model gives null. The pointer is borrowed from the list, so it
// should not be kept beyond the item's removal.
const DownloadItem* DownloadListModel::itemOf(const QModelIndex& index) {
  QModelIndex source = index;
  while (auto* proxy = qobject_cast<const QAbstractProxyModel*>(source.model())) {
    source = proxy->mapToSource(source);
  }
  auto* list = qobject_cast<const DownloadListModel*>(source.model());
  if (!list || !source.isValid() || source.row() >= static_cast<int>(list->items_.size())) {
    return nullptr;
  }
  return list->items_[static_cast<size_t>(source.row())].get();
}

// Columns are added in ascending order, and applyFields() relies on that when it takes the first
// and last as a span. One field can touch several cells: a status change alone marks progress,
// speed, ETA, connections and status.
std::vector<DownloadListModel::Column> DownloadListModel::columnsFor(FieldMask m) {
  std::vector<Column> out;
  auto any = [m](std::initializer_list<F> fields) {
    for (F f : fields) {
      if (m & bit(f)) return true;
    }
    return false;
  };
  if (any({F::filename})) out.push_back(name);
  if (any({F::totalBytes})) out.push_back(size);
  if (any({F::status, F::totalBytes, F::receivedBytes, F::activeConnections, F::connectionLimit,
           F::connections, F::segments})) {
    out.push_back(progress);
  }
  if (any({F::status, F::bytesPerSecond, F::uploadBytesPerSecond})) out.push_back(speed);
  if (any({F::status, F::totalBytes, F::receivedBytes, F::bytesPerSecond})) out.push_back(eta);
  if (any({F::status, F::activeConnections, F::connectionLimit, F::connections, F::peers,
           F::seeds})) {
    out.push_back(connections);
  }
  if (any({F::status})) out.push_back(status);
  return out;
}

// Rows whose sort column changed are reported in one signal, so a sorting proxy above can re-sort
// once instead of once per row. The other rows are grouped into runs. If rows 2 and 7 changed in
// the sort column and rows 4 and 9 elsewhere, row 9 is reported alone and then rows 2 to 7, which
// include row 4.
void DownloadListModel::applyFields(const std::map<Uuid, FieldMask>& changed, int sortColumn) {
  // Per row: the lowest and highest marked column.
  std::map<int, std::pair<int, int>> rows;
  int sortFirst = -1, sortLast = -1;
  // An empty span: the first min and max replace both ends.
  std::pair<int, int> sortCols{columnCount_, -1};
  for (const auto& [id, mask] : changed) {
    const int row = rowOf(id);
    // The item may have left the list since its change was recorded.
    if (row < 0) continue;
    const auto cols = columnsFor(mask);
    if (cols.empty()) continue;
    std::pair<int, int> span{cols.front(), cols.back()};
    if (std::find(cols.begin(), cols.end(), sortColumn) != cols.end()) {
      sortFirst = sortFirst < 0 ? row : std::min(sortFirst, row);
      sortLast = std::max(sortLast, row);
      sortCols = {std::min(sortCols.first, span.first), std::max(sortCols.second, span.second)};
    } else {
      rows[row] = span;
    }
  }
  // Rows inside the sort span are covered by it.
  if (sortFirst >= 0) {
    for (auto it = rows.begin(); it != rows.end();) {
      if (it->first >= sortFirst && it->first <= sortLast) {
        // The wide signal must also cover the columns of the rows it absorbs, or their cells would
        // not be repainted.
        sortCols = {std::min(sortCols.first, it->second.first),
                    std::max(sortCols.second, it->second.second)};
        it = rows.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto it = rows.begin(); it != rows.end();) {
    int first = it->first, last = first;
    auto span = it->second;
    for (++it; it != rows.end() && it->first == last + 1; ++it) {
      last = it->first;
      // Neighbouring rows share one rectangle: row 4 with columns 2 to 3 and row 5 with columns 3
      // to 6 give rows 4 to 5, columns 2 to 6. It may include unchanged cells, which costs a
      // repaint but shows nothing wrong.
      span = {std::min(span.first, it->second.first), std::max(span.second, it->second.second)};
    }
    Q_EMIT dataChanged(index(first, span.first), index(last, span.second));
  }
  if (sortFirst >= 0) {
    Q_EMIT dataChanged(index(sortFirst, sortCols.first), index(sortLast, sortCols.second));
  }
}

}  // namespace zelto

#include "services/DownloadFilter.hpp"

namespace zelto::Cells {

QString fileKindSymbol(const DownloadItem& item) {
  // Takes the symbol from the filter for the item's kind, so a row and that filter share one
  // symbol.
  return QString::fromStdString(DownloadFilter::ofKind(kindOf(item)).symbol());
}

}  // namespace zelto::Cells
