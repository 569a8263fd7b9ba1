// The total download speed of the last two minutes as a thin line, one point per second, the
// newest at the right edge, scaled to the largest speed shown. No axes, labels or fill.
#pragma once

#include <QPointF>
#include <QVector>
#include <QWidget>

#include <vector>

namespace zelto {

namespace Sparkline {
inline constexpr int width = 76;
inline constexpr int height = 18;
inline constexpr int slotCount = 120;
// One point per rate (oldest first), in a w × h box with y growing downwards: the newest in the
// last of 120 slots, 0 B/s 2 px above the bottom, the peak (at least 1) 2 px below the top.
QVector<QPointF> points(const std::vector<double>& rates, qreal w, qreal h);
// The last rate, or "No samples".
QString accessibleValue(const std::vector<double>& rates);
}  // namespace Sparkline

class SparklineWidget : public QWidget {
 public:
  explicit SparklineWidget(QWidget* parent = nullptr);
  // Only the last 120 rates are drawn; an equal list repaints nothing.
  void setRates(std::vector<double> rates);
  const std::vector<double>& rates() const { return rates_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<double> rates_;
};

}  // namespace zelto
