/*
 * Charts one download's speed over the last two minutes, with a second, dashed line for a
 * torrent's upload. chartModel() turns history samples into points and a peak, and chartTicks()
 * picks round rates for the grid; neither touches a widget. refresh() replaces the points each
 * time but rebuilds the scale and its labels only when the peak has changed. The labels are the
 * chart's own text items, placed by hand, so placeLabels() must run after a change of scale or
 * size.
 */
#include "views/ThroughputChart.hpp"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "base/ByteFormat.hpp"
#include "components/Legend.hpp"
#include "components/Theme.hpp"
#include "manager/DownloadItem.hpp"
#include "services/AppModel.hpp"
#include "views/ViewLabels.hpp"

namespace zelto {

using namespace ViewLabels;

namespace {

QPen roundPen(QColor c, qreal width) {
  QPen pen(c, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

}  // namespace

// x is in seconds relative to the newest sample of the total history, or to now when there is
// none: a sample taken 30 seconds before that one lies at -30. The peak covers both lines, so a
// download at 500 with an upload at 800 gives 800. Without samples the peak is 1, which keeps the
// axis from having an empty range, and waiting is set.
ChartModel chartModel(const std::vector<ThroughputSample>& samples,
                      const std::vector<ThroughputSample>& total, bool isTorrent, Date now) {
  ChartModel m;
  double end = total.empty() ? now.sinceReferenceDate : total.back().date.sinceReferenceDate;
  // Negative rates are raised to 0 as well.
  double peak = 0;
  // A rate that is not a finite number draws as 0 instead of making the axis unbounded.
  auto rate = [](double v) { return std::isfinite(v) ? std::max(0.0, v) : 0.0; };
  for (const auto& s : samples) {
    double x = s.date.sinceReferenceDate - end;
    double height = rate(s.bytesPerSecond);
    m.download.emplace_back(x, height);
    if (isTorrent) {
      m.upload.emplace_back(x, rate(s.uploadBytesPerSecond));
      height = std::max(height, m.upload.back().y());
    }
    peak = std::max(peak, height);
  }
  m.peak = std::max(1.0, peak);
  m.waiting = samples.empty();
  return m;
}

// Gives ticks in bytes per second, starting at 0, that are round in units of 1024. A peak of
// 3,500,000 scales to about 3.34 with a unit of 1,048,576. Steps of 0.1, 0.2 and 0.5 would give
// 33, 16 and 6 ticks, step 1 gives 3, so the result is 0, 1, 2 and 3 times the unit. The smallest
// peak, 1, gives 0, 0.5 and 1.
std::vector<double> chartTicks(double peak) {
  peak = std::max(1.0, peak);
  double unit = 1;
  // Stops at 1024 cubed, so beyond that the scaled value may exceed 1024. It is never below 1,
  // which keeps the logarithm below at 0 or more.
  for (int k = 0; k < 3 && peak / unit >= 1024; ++k) unit *= 1024;
  double scaled = peak / unit;
  // The smallest step of 1, 2 or 5 × 10^n that leaves at most three ticks above 0.
  double e0 = std::floor(std::log10(scaled)) - 1;
  double step = scaled;
  bool found = false;
  for (int e = 0; e < 3 && !found; ++e) {
    for (double f : {1.0, 2.0, 5.0}) {
      double s = f * std::pow(10.0, e0 + e);
      // The small addition keeps a quotient that rounding left just under a whole number from
      // losing a tick; the loop that fills the ticks has the same tolerance.
      double n = std::floor(scaled / s + 1e-9);
      if (n >= 1 && n <= 3) {
        step = s;
        found = true;
        break;
      }
    }
  }
  std::vector<double> ticks;
  for (int i = 0; i * step <= scaled * (1 + 1e-9) && i < 4; ++i) ticks.push_back(i * step * unit);
  return ticks;
}

// torrent_ reads the member item_, as the parameter has been moved from by then; item_ must
// therefore be declared before torrent_, and the item must not be null. torrent_ is fixed from
// here on and decides whether the upload line and the legend exist at all.
ThroughputChart::ThroughputChart(AppModel& model, std::shared_ptr<DownloadItem> item,
                                 QWidget* parent)
    : QWidget(parent), model_(model), item_(std::move(item)), torrent_(item_->isTorrent()) {
  auto* v = columnLayout(this, 0, 8);

  auto* header = new QHBoxLayout;
  auto* title = plainLabel(tr("Throughput"), this);
  QFont tf = Theme::font(FontRole::caption);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  tint(title, ColorRole::secondary);
  header->addWidget(title);
  header->addStretch(1);
  speed_ = plainLabel({}, this);
  speed_->setFont(Theme::font(FontRole::caption));
  tint(speed_, ColorRole::secondary);
  header->addWidget(speed_);
  v->addLayout(header);

  chart_ = new QChart;
  chart_->legend()->hide();
  chart_->setBackgroundVisible(false);
  chart_->setMargins(QMargins(0, 0, 0, 0));
  chart_->setAnimationOptions(QChart::NoAnimation);
  chart_->layout()->setContentsMargins(0, 0, 0, 0);
  line_ = new QLineSeries;
  base_ = new QLineSeries;
  // The fill spans the space between two lines, so it needs base_ as a floor: refresh() gives that
  // one the same x values at height 0.
  area_ = new QAreaSeries(line_, base_);
  area_->setPen(Qt::NoPen);
  chart_->addSeries(area_);
  // The area's edges are not the chart's series; the visible line is one of its own.
  line_->setParent(chart_);
  base_->setParent(chart_);
  top_ = new QLineSeries;
  chart_->addSeries(top_);
  if (torrent_) {
    upload_ = new QLineSeries;
    chart_->addSeries(upload_);
  }
  x_ = new QValueAxis;
  // The same seconds as in chartModel(), with 0 as the newest sample. The range is fixed, so a
  // short history fills only the right part of the chart.
  x_->setRange(-120, 0);
  x_->setVisible(false);
  x_->setGridLineVisible(false);
  x_->setLabelsVisible(false);
  x_->setLineVisible(false);
  y_ = new QValueAxis;
  // Grid lines fall on multiples of the interval counted from 0, the same rates chartTicks()
  // returns. The axis's own labels are off because the text items made in refresh() name them.
  y_->setTickType(QValueAxis::TicksDynamic);
  y_->setTickAnchor(0);
  y_->setLabelsVisible(false);
  y_->setLineVisible(false);
  chart_->addAxis(x_, Qt::AlignBottom);
  chart_->addAxis(y_, Qt::AlignLeft);
  // Runs after the series and axes have been added to the chart, which attachAxis() requires. A
  // series added later would need attaching too, or it would not follow the scale.
  for (auto* s : chart_->series()) {
    s->attachAxis(x_);
    s->attachAxis(y_);
  }
  view_ = new QChartView(chart_, this);
  view_->setRenderHint(QPainter::Antialiasing);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setFixedHeight(90);
  // Drops belong to the window around it.
  view_->setAcceptDrops(false);
  view_->viewport()->setAcceptDrops(false);
  // Transparent by its fills: a style sheet would also take the colour of the overlay text.
  view_->setBackgroundBrush(Qt::NoBrush);
  view_->setAutoFillBackground(false);
  view_->viewport()->setAutoFillBackground(false);
  view_->setAccessibleName(torrent_ ? tr("Download and upload throughput over the last 120 seconds")
                                    : tr("Download throughput over the last 120 seconds"));
  v->addWidget(view_);
  overlay_ = plainLabel(tr("Waiting for activity"), view_);
  overlay_->setFont(Theme::font(FontRole::caption));
  tint(overlay_, ColorRole::secondary);
  overlay_->setAlignment(Qt::AlignCenter);

  auto* times = new QWidget(this);
  times->setFont(Theme::fontOfSize(10));
  tint(times, ColorRole::tertiary);
  auto* th = new QHBoxLayout(times);
  th->setContentsMargins(0, 0, 0, 0);
  th->addWidget(plainLabel(tr("2 minutes ago"), times));
  th->addStretch(1);
  th->addWidget(plainLabel(tr("now"), times));
  v->addWidget(times);

  if (torrent_) {
    legend_ = new QWidget(this);
    legend_->setFont(Theme::font(FontRole::caption));
    tint(legend_, ColorRole::secondary);
    auto* lh = new QHBoxLayout(legend_);
    lh->setContentsMargins(0, 0, 0, 0);
    lh->setSpacing(12);
    lh->addWidget(legendEntry(tr("Download"), ColorRole::accent, 1, legend_));
    lh->addWidget(legendEntry(tr("Upload"), ColorRole::secondary, 1, legend_));
    lh->addStretch(1);
    v->addWidget(legend_);
  }
  followPalette(this, [this] { applyColours(); });
  // Comes last because it uses the series, the axes, the view and the overlay.
  refresh();
}

void ThroughputChart::applyColours() {
  const QColor accent = Theme::color(ColorRole::accent);
  QColor fill = accent;
  fill.setAlphaF(0.1);
  area_->setBrush(fill);
  top_->setPen(roundPen(accent, 1.5));
  if (upload_) {
    QPen pen = roundPen(Theme::color(ColorRole::secondary), 1);
    pen.setStyle(Qt::CustomDashLine);
    // Dash lengths are measured in pen widths, so a wider pen would stretch the pattern too.
    pen.setDashPattern({3, 2});
    upload_->setPen(pen);
  }
  y_->setGridLinePen(QPen(Theme::color(ColorRole::divider), 0.5));
  // The labels outlive a palette change, since refresh() replaces them only with a new peak, so
  // they are recoloured here.
  for (auto* l : labels_) l->setBrush(Theme::color(ColorRole::secondary));
}

ThroughputChart::~ThroughputChart() = default;

void ThroughputChart::refresh() {
  const DownloadItem& item = *item_;
  speed_->setText(item.isActive() ? QString::fromStdString(ByteFormat::rate(item.bytesPerSecond()))
                                  : tr("Idle"));
  const auto& history = model_.history();
  ChartModel m =
      chartModel(history.samples(item), history.total(), torrent_, model_.ports().clock.wallNow());
  QList<QPointF> points(m.download.begin(), m.download.end());
  QList<QPointF> zero;
  for (const auto& p : points) zero.append(QPointF(p.x(), 0));
  // replace() once per sample: never cleared and refilled point by point.
  base_->replace(zero);
  line_->replace(points);
  top_->replace(points);
  if (upload_) upload_->replace(QList<QPointF>(m.upload.begin(), m.upload.end()));
  overlay_->setVisible(m.waiting);
  // ticks_ is empty only before the first run, as chartTicks() always returns at least the 0. That
  // forces the labels to be built once even if the first peak equals the initial peak_.
  if (m.peak != peak_ || ticks_.empty()) {
    peak_ = m.peak;
    ticks_ = chartTicks(peak_);
    // ticks_[0] is 0, so ticks_[1] is the step itself.
    setRateScale(peak_, ticks_.size() > 1 ? ticks_[1] : peak_);
    // The chart is the parent of these items but would keep the old ones on show until it is
    // destroyed, so they are deleted by hand. labels_ and ticks_ stay equal in length and order,
    // which placeLabels() relies on.
    for (auto* l : labels_) delete l;
    labels_.clear();
    QFont f = Theme::fontOfSize(9);
    for (double t : ticks_) {
      auto* l = new QGraphicsSimpleTextItem(QString::fromStdString(ByteFormat::rate(t)), chart_);
      l->setFont(f);
      l->setBrush(Theme::color(ColorRole::secondary));
      labels_.push_back(l);
    }
    placeLabels();
  }
}

void ThroughputChart::setRateScale(double peak, double interval) {
  // The axis lays out range / interval ticks at each of these calls: with the interval still
  // 0.5 while the range grows to 35 MB/s it would build tens of millions. The interval moves
  // first when it grows and last when it shrinks, so every step between stays a few ticks.
  if (interval >= y_->tickInterval()) {
    y_->setTickInterval(interval);
    y_->setRange(0, peak);
  } else {
    // Going from a peak of 3,500,000 back to 1, setting the interval of 0.5 first would lay out
    // 7,000,000 ticks over the old range.
    y_->setRange(0, peak);
    y_->setTickInterval(interval);
  }
}

QStringList ThroughputChart::tickLabels() const {
  QStringList out;
  for (auto* l : labels_) out << l->text();
  return out;
}

// Reserves a column on the left for the widest label. If that is 47.2 wide, the inset is 48, and
// in a view 300 wide the plot starts at 52 and is 248 wide, ending at the right edge. A very
// narrow view still gets a plot 10 wide.
void ThroughputChart::placeLabels() {
  int inset = 0;
  for (auto* l : labels_)
    inset = std::max(inset, static_cast<int>(std::ceil(l->boundingRect().width())));
  QRectF area(inset + 4, 4, std::max(10.0, view_->width() - inset - 4.0), 82);
  // Must precede the mapping below, which converts rates to positions within the current plot area
  // and axis range.
  chart_->setPlotArea(area);
  for (size_t i = 0; i < labels_.size(); ++i) {
    QPointF at = chart_->mapToPosition(QPointF(0, ticks_[i]), top_);
    QRectF r = labels_[i]->boundingRect();
    // Centres the label on its grid line.
    labels_[i]->setPos(0, at.y() - r.height() / 2);
  }
  overlay_->setGeometry(view_->rect());
}

void ThroughputChart::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The label texts depend only on the peak, so a resize moves them without rebuilding them.
  placeLabels();
}

}  // namespace zelto
