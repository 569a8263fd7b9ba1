// The sheet's detected links as a list model and its row painter: a tick, the kind symbol, the
// name, the "magnet" badge and the host. Rows are painted, not built as widgets, so a paste of
// thousands of links costs what the visible rows cost.
#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <map>
#include <string>
#include <vector>

#include "base/Url.hpp"
#include "services/LinkGrabberState.hpp"

namespace zelto {

class LinkListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    SymbolRole = Qt::UserRole + 1,  // the file-kind symbol's name
    HostRole,
    MagnetRole,  // bool: the "magnet" badge
  };
  LinkListModel(LinkGrabberState& state, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A tick set through the model is the user's: the state takes it, then toggled() fires.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  // Follows the state's links: rows anew when the list changed, else only the ticks.
  void sync();
  const Url& link(int row) const { return links_.at(static_cast<size_t>(row)); }

 Q_SIGNALS:
  void toggled();

 private:
  LinkGrabberState& state_;
  std::vector<Url> links_;
  std::vector<LinkRow> rows_;
  std::map<std::string, LinkRow> known_;  // by link text: an edit does not redo every row
};

class LinkRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The whole row is the tick's label: a click anywhere on it, or Space, flips the tick.
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  static constexpr int hMargin = 10, vMargin = 7, spacing = 6, symbolSize = 16;
};

}  // namespace zelto
