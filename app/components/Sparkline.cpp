/*
 * Maps the latest rates to points and joins them into a line. setRates trims the list, stores it
 * and asks for a repaint; paintEvent then computes the points for the widget's size.
 */
#include "components/Sparkline.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "base/ByteFormat.hpp"
#include "components/Theme.hpp"

namespace zelto {

namespace Sparkline {

QVector<QPointF> points(const std::vector<double>& rates, qreal w, qreal h) {
  const size_t n = std::min<size_t>(rates.size(), slotCount);
  const auto first = rates.end() - static_cast<std::ptrdiff_t>(n);
  // Starting at 1 avoids a division by zero and keeps an all-zero list flat at the bottom.
  double peak = 1;
  for (auto it = first; it != rates.end(); ++it) {
    if (std::isfinite(*it)) peak = std::max(peak, *it);
  }
  QVector<QPointF> out;
  out.reserve(static_cast<qsizetype>(n));
  size_t i = 0;
  for (auto it = first; it != rates.end(); ++it, ++i) {
    // NaN, infinite and negative rates are drawn as 0.
    const double rate = std::isfinite(*it) ? std::max(0.0, *it) : 0.0;
    // Short lists sit at the right: 3 rates take slots 117, 118 and 119, and the last gives x = w.
    // With h = 18, a rate of 0 lands at y = 16 and the peak at y = 2.
    const double slot = static_cast<double>(slotCount - n + i);
    out.push_back({w * slot / (slotCount - 1), (h - 2) - (h - 4) * rate / peak});
  }
  return out;
}

QString accessibleValue(const std::vector<double>& rates) {
  if (rates.empty()) return QObject::tr("No samples");
  return QString::fromStdString(ByteFormat::rate(rates.back()));
}

}  // namespace Sparkline

SparklineWidget::SparklineWidget(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sparkline"));
  setFixedSize(Sparkline::width, Sparkline::height);
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(tr("Total throughput over the last 120 seconds"));
  setAccessibleDescription(Sparkline::accessibleValue(rates_));
}

void SparklineWidget::setRates(std::vector<double> rates) {
  if (rates.size() > Sparkline::slotCount) {
    rates.erase(rates.begin(), rates.end() - Sparkline::slotCount);
  }
  // Compared after trimming, so a longer list with the same last 120 rates repaints nothing.
  if (rates == rates_) return;
  rates_ = std::move(rates);
  setAccessibleDescription(Sparkline::accessibleValue(rates_));
  update();
}

void SparklineWidget::paintEvent(QPaintEvent*) {
  const QVector<QPointF> pts = Sparkline::points(rates_, width(), height());
  // A single sample gives no line to draw, so the widget stays blank.
  if (pts.size() < 2) return;
  QPainterPath path(pts.front());
  for (qsizetype i = 1; i < pts.size(); ++i) path.lineTo(pts[i]);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(Theme::color(ColorRole::secondary, palette()), 1, Qt::SolidLine, Qt::RoundCap,
           Qt::RoundJoin);
  pen.setMiterLimit(10);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

}  // namespace zelto
