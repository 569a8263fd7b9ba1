// The filters in two sections, "Downloads" and "Kinds", each row with its symbol, title and
// count over the whole list. The selected row is the model's filter, both ways.
#pragma once

#include <QStandardItemModel>
#include <QTreeView>

#include <optional>

#include "services/DownloadFilter.hpp"

namespace zelto {

class AppModelQt;
class RefreshPulse;
struct ChangeSet;

class SidebarView : public QTreeView {
  Q_OBJECT
 public:
  enum Role { FilterIndexRole = Qt::UserRole + 1, CountRole };
  SidebarView(AppModelQt& bridge, RefreshPulse& pulse, QWidget* parent = nullptr);

  // All 14 filters in display order.
  static const std::vector<DownloadFilter>& filters();
  QModelIndex indexOf(const DownloadFilter& f) const;
  QString countText(const DownloadFilter& f) const;
  QString accessibleText(const DownloadFilter& f) const;
  QStandardItemModel& rows() { return rows_; }
  // A row's title in at most two lines of `width`, the second cut at its end when needed.
  static QStringList titleLines(const QFont& font, const QString& title, int width);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void recount();
  void selectFromModel();
  void selectionToModel();
  void onPulse(const ChangeSet& changes);

  AppModelQt& bridge_;
  QStandardItemModel rows_;
  bool syncing_ = false;
};

}  // namespace zelto
