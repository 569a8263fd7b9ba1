// The download list as a table model: the items in list order with an id → row hash. It is fed
// only by the bridge (list changes at its flush, field changes at each pulse) and subscribes to
// nothing itself. A list change is applied as removals, one reorder and insertions, never as a
// reset. Its roles carry texts and values only; itemOf() finds a row's download where code needs
// it.
#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/Observable.hpp"
#include "components/SegmentBar.hpp"
#include "manager/DownloadItem.hpp"

namespace zelto {

struct ListEdits;

class DownloadListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using ItemPtr = std::shared_ptr<DownloadItem>;
  enum Column { name, size, progress, speed, eta, connections, status, added, columnCount_ };
  enum Role {
    IdRole = Qt::UserRole + 1,  // QString
    SymbolRole,                 // the Name cell's symbol name
    TallRole,                   // bool: a downloading torrent's two-line row
    SecondLineRole,             // Speed: "up …" of a downloading torrent
    StatusRole,                 // DownloadStatus, as int
    BarRole,                    // Progress: the SegmentBarInput to paint
  };

  // `now` gives seconds since 2001-01-01 UTC, for the Added cells.
  explicit DownloadListModel(std::function<double()> now, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The manager's list, compared with the rows: removals, a reorder, insertions.
  void setItems(const std::vector<ItemPtr>& items);
  // The manager's list after `edits`: removed rows go and appended ones join the end without
  // comparing the lists; a reorder, or rows that do not add up, fall back to setItems().
  void followList(const std::vector<ItemPtr>& items, const ListEdits& edits);
  // One dataChanged per run of changed rows over their marked columns; every row whose marks
  // include `sortColumn` goes into one span, so that the proxy re-sorts once.
  void applyFields(const std::map<Uuid, FieldMask>& changed, int sortColumn);

  // The download shown at `index` of this model or of a proxy over it; null for any other.
  static const DownloadItem* itemOf(const QModelIndex& index);

  const std::vector<ItemPtr>& items() const { return items_; }
  ItemPtr itemAt(int row) const { return items_.at(static_cast<size_t>(row)); }
  int rowOf(const Uuid& id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? -1 : it->second;
  }
  double now() const { return now_(); }

  // The columns a field change touches.
  static std::vector<Column> columnsFor(FieldMask mask);
  static QString headerText(Column c);

 private:
  void reindex();
  void removeRun(int first, int last);
  void removeRows(std::vector<int> rows);
  std::function<double()> now_;
  std::vector<ItemPtr> items_;
  std::unordered_map<Uuid, int> rows_;
};

// Cell texts, shared with the delegate and the tests.
namespace Cells {
QString size(const DownloadItem& item);
QString percent(double fraction);
QString speed(const DownloadItem& item);
QString upload(const DownloadItem& item);  // empty unless a downloading torrent
QString eta(const DownloadItem& item);
// The longest text of each form: sizes and speeds of every unit ("1024.00 MB", "Unknown"),
// durations below 1000 hours ("59s", "59m59s", "999h59m").
QStringList widestSizes();
QStringList widestSpeeds();
QStringList widestEtas();
QString connections(const DownloadItem& item);
QString nameToolTip(const DownloadItem& item);  // plain text
QString addedToolTip(const DownloadItem& item);
QString relativeTime(double seconds);
bool isTall(const DownloadItem& item);
QString fileKindSymbol(const DownloadItem& item);
}  // namespace Cells

}  // namespace zelto

Q_DECLARE_METATYPE(zelto::SegmentBarInput)
