/*
 * Qt is told only the primary key's column, in ascending order, while lessThan() walks the whole
 * key list and applies the directions itself. The key list is never empty, which lets the code
 * take its front without a check. A header click goes through afterClick(), which computes a new
 * list, and setSortKeys(), which stores it and re-sorts.
 */
#include "views/DownloadSortFilterProxy.hpp"

#include "components/StatusPill.hpp"
#include "views/DownloadListModel.hpp"

namespace zelto {

namespace {

template <class T>
int three(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

DownloadSortFilterProxy::DownloadSortFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {
  collator_.setNumericMode(true);
  collator_.setCaseSensitivity(Qt::CaseInsensitive);
  setDynamicSortFilter(true);
  // The Qt sort column has to match the primary key: dynamic sorting reorders rows only when a
  // data change covers that column.
  sort(columnOf(keys_.front().field), Qt::AscendingOrder);
}

void DownloadSortFilterProxy::setPredicate(std::function<bool(const DownloadItem&)> shown) {
  shown_ = std::move(shown);
  invalidateFilter();
}

namespace {

// Each sort field and the column whose header sorts by it.
constexpr std::pair<SortField, int> sortColumns[] = {
    {SortField::name, DownloadListModel::name},
    {SortField::size, DownloadListModel::size},
    {SortField::progress, DownloadListModel::progress},
    {SortField::speed, DownloadListModel::speed},
    {SortField::status, DownloadListModel::status},
    {SortField::added, DownloadListModel::added},
};

}  // namespace

int DownloadSortFilterProxy::columnOf(SortField f) {
  for (auto [field, column] : sortColumns) {
    if (field == f) return column;
  }
  // Not reached for the six fields, which all have an entry above.
  return 0;
}

std::optional<SortField> DownloadSortFilterProxy::fieldOf(int c) {
  for (auto [field, column] : sortColumns) {
    if (column == c) return field;
  }
  return std::nullopt;
}

// From {added descending}, clicks on Name, Size and Status give {name, added}, {size, name, added}
// and {status, size, name}: the oldest key drops out.
std::vector<SortKey> DownloadSortFilterProxy::afterClick(std::vector<SortKey> keys, int column) {
  auto field = fieldOf(column);
  if (!field) return keys;
  if (!keys.empty() && keys.front().field == *field) {
    keys.front().ascending = !keys.front().ascending;
    return keys;
  }
  // An earlier use of the field is removed first, so a field appears once and starts ascending
  // again.
  std::erase_if(keys, [&](const SortKey& k) { return k.field == *field; });
  keys.insert(keys.begin(), SortKey{*field, true});
  if (keys.size() > 3) keys.resize(3);
  return keys;
}

void DownloadSortFilterProxy::setSortKeys(std::vector<SortKey> keys) {
  if (keys.empty()) keys = defaultKeys();
  if (keys == keys_) return;
  const int before = columnOf(keys_.front().field);
  // Stored before sorting, because lessThan() reads keys_ while the rows are being ordered.
  keys_ = std::move(keys);
  const int column = columnOf(keys_.front().field);
  // Always ascending by the primary column: lessThan applies each key's own direction, so
  // Qt's swap for descending order never inverts the tie-breakers.
  if (column != before) {
    sort(column, Qt::AscendingOrder);
  } else {
    // sort() with an unchanged column and order returns at once under dynamic sorting, so a
    // flipped direction or new tie-breaker needs invalidate().
    invalidate();
  }
}

int DownloadSortFilterProxy::compare(SortField f, const DownloadItem& a,
                                     const DownloadItem& b) const {
  switch (f) {
    case SortField::name:
      // Numeric mode puts "file2" before "file10"; names differing only in case tie and go to the
      // next key.
      return collator_.compare(QString::fromStdString(a.filename()),
                               QString::fromStdString(b.filename()));
    case SortField::size:
      // An unknown size counts as -1, so it sorts below an empty file.
      return three(a.totalBytes().value_or(-1), b.totalBytes().value_or(-1));
    case SortField::progress:
      return three(a.fraction(), b.fraction());
    case SortField::speed:
      return three(a.isActive() ? a.bytesPerSecond() : 0.0,
                   b.isActive() ? b.bytesPerSecond() : 0.0);
    case SortField::status:
      // Ordered by the label's text, not by the enum's values.
      return collator_.compare(statusStyle(a.status()).label, statusStyle(b.status()).label);
    case SortField::added:
      return three(a.addedAt(), b.addedAt());
  }
  return 0;
}

bool DownloadSortFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  if (!shown_) return true;
  const DownloadItem* item = DownloadListModel::itemOf(sourceModel()->index(sourceRow, 0));
  return item && shown_(*item);
}

bool DownloadSortFilterProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const DownloadItem* a = DownloadListModel::itemOf(left);
  const DownloadItem* b = DownloadListModel::itemOf(right);
  if (a && b) {
    for (const SortKey& k : keys_) {
      const int c = compare(k.field, *a, *b);
      // With added descending, times 100 and 200 compare as -1, so the row with 200 comes first.
      if (c != 0) return k.ascending ? c < 0 : c > 0;
    }
  }
  // Full ties keep the source list's order, whatever the keys' directions.
  return left.row() < right.row();
}

}  // namespace zelto
