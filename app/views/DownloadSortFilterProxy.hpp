// The table's rows: the app model's own predicate (so the rows equal filteredItems) and the
// table's sort order, a primary key and up to two tie-breakers, each in its own direction.
#pragma once

#include <QCollator>
#include <QSortFilterProxyModel>

#include <functional>
#include <optional>
#include <vector>

#include "manager/DownloadItem.hpp"

namespace zelto {

enum class SortField { name, size, progress, speed, status, added };

struct SortKey {
  SortField field;
  bool ascending;
  bool operator==(const SortKey&) const = default;
};

class DownloadSortFilterProxy : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit DownloadSortFilterProxy(QObject* parent = nullptr);

  void setPredicate(std::function<bool(const DownloadItem&)> shown);
  // Re-filters after a change of the filter or the search.
  void refilter() { invalidateFilter(); }

  const std::vector<SortKey>& sortKeys() const { return keys_; }
  void setSortKeys(std::vector<SortKey> keys);
  static std::vector<SortKey> defaultKeys() { return {{SortField::added, false}}; }
  // A click on a header: the primary key flips; another sortable column goes first,
  // ascending, with the earlier keys after it (two at most); ETA and Connections do nothing.
  static std::vector<SortKey> afterClick(std::vector<SortKey> keys, int column);

  static int columnOf(SortField f);
  static std::optional<SortField> fieldOf(int column);
  // <0, 0, >0 for the one key, ascending.
  int compare(SortField f, const DownloadItem& a, const DownloadItem& b) const;

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  std::function<bool(const DownloadItem&)> shown_;
  std::vector<SortKey> keys_ = defaultKeys();
  QCollator collator_;
};

}  // namespace zelto
