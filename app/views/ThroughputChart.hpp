// The inspector's throughput section: the current speed, two minutes of the download's rate
// (and, for a torrent, its upload as a dashed line) over a rate axis labelled in byte rates.
#pragma once

#include <QPointF>
#include <QWidget>
#include <memory>
#include <vector>

#include "base/Date.hpp"
#include "services/ThroughputHistory.hpp"

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QAreaSeries;
class QValueAxis;
class QGraphicsSimpleTextItem;

namespace zelto {

class AppModel;
class DownloadItem;

struct ChartModel {
  std::vector<QPointF> download;  // x: seconds before the end (-120...0), y: bytes per second
  std::vector<QPointF> upload;    // torrents only
  double peak = 1;                // at least 1
  bool waiting = true;            // no samples yet: "Waiting for activity"
};
// The end is the last total sample's date, else `now`.
ChartModel chartModel(const std::vector<ThroughputSample>& samples,
                      const std::vector<ThroughputSample>& total, bool isTorrent, Date now);
// A step of 1, 2 or 5 × 10^n of a unit 1024^k, for about three ticks in [0, peak]; the ticks
// from 0 up to the peak.
std::vector<double> chartTicks(double peak);

class ThroughputChart : public QWidget {
  Q_OBJECT
 public:
  ThroughputChart(AppModel& model, std::shared_ptr<DownloadItem> item, QWidget* parent = nullptr);
  ~ThroughputChart() override;
  void refresh();

  QLabel* speedLabel() const { return speed_; }
  QLabel* overlay() const { return overlay_; }
  QChartView* chartView() const { return view_; }
  QWidget* legendRow() const { return legend_; }
  QLineSeries* downloadLine() const { return top_; }
  QLineSeries* uploadLine() const { return upload_; }
  QAreaSeries* area() const { return area_; }
  QStringList tickLabels() const;
  double peak() const { return peak_; }
  QValueAxis* rateAxis() const { return y_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void placeLabels();
  void applyColours();
  void setRateScale(double peak, double interval);

  AppModel& model_;
  std::shared_ptr<DownloadItem> item_;
  bool torrent_;
  QLabel* speed_;
  QChartView* view_;
  QChart* chart_;
  QLineSeries* line_;
  QLineSeries* base_;
  QLineSeries* top_;
  QAreaSeries* area_;
  QLineSeries* upload_ = nullptr;
  QValueAxis* x_;
  QValueAxis* y_;
  QLabel* overlay_;
  QWidget* legend_ = nullptr;
  std::vector<QGraphicsSimpleTextItem*> labels_;
  std::vector<double> ticks_;
  double peak_ = 1;
};

}  // namespace zelto
