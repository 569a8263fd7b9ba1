// The bar under the download list: the counts (or only how many downloads there are when the
// counts do not fit), the current speed, and the total speed of the last two minutes.
#pragma once

#include <QWidget>

class QLabel;

namespace zelto {

class AppModelQt;
class FirstFitLabel;
class RefreshPulse;
class SparklineWidget;
struct ChangeSet;

class StatusBarView : public QWidget {
  Q_OBJECT
 public:
  StatusBarView(AppModelQt& bridge, RefreshPulse& pulse, QWidget* parent = nullptr);

  FirstFitLabel* counts() const { return counts_; }
  QLabel* rate() const { return rate_; }
  SparklineWidget* sparkline() const { return sparkline_; }

  static constexpr int barHeight = 32;

  // The texts for the manager's current list.
  struct Texts {
    QString counts;
    QString shortCounts;
    QString rate;
  };
  static Texts texts(const class DownloadManager& manager);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  void refreshHistory();

  AppModelQt& bridge_;
  FirstFitLabel* counts_;
  QLabel* rate_;
  SparklineWidget* sparkline_;
};

}  // namespace zelto
