/*
 * Turns a download's state into a list of coloured shapes and draws them clipped to a rounded
 * track. SegmentBarInput::from takes the snapshot, primitives picks one of four pictures for it
 * (finished, by segment, stripes, a plain fraction), and paint resolves the colour roles against a
 * palette. SegmentBarWidget runs that chain on each paint with the clock's present time. After a
 * change of the item refresh must run, as it renews the accessible text and the clock
 * subscription.
 */
#include "components/SegmentBar.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

#include "components/AnimationClock.hpp"

namespace zelto {

SegmentBarInput SegmentBarInput::from(const DownloadItem& item) {
  SegmentBarInput in;
  in.segments = item.segments();
  in.total = item.totalBytes().value_or(0);
  double f = item.fraction();
  // clamp alone would let a NaN through, since comparisons with it are false.
  in.fraction = std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
  in.status = item.status();
  in.active = item.isActive();
  return in;
}

namespace SegmentBar {

// Swings between 0.6 and 1 once per period: t = 0.3 is a quarter of 1.2 and gives 1, t = 0.9 gives
// 0.6. Reduced motion holds the middle value.
double pulse(bool reduceMotion, double t) {
  if (reduceMotion) return 0.8;
  return 0.8 + 0.2 * std::sin(2 * std::numbers::pi * (t / period));
}

// For t from 0 up, climbs from -24 to just below 0 and jumps back. The stripes repeat every 24, so
// the jump does not show. At t = 0.6 the result is -12.
double stripeOffset(bool reduceMotion, double t) {
  if (reduceMotion) return -24;
  double p = t / period;
  return 24 * (p - std::trunc(p)) - 24;
}

SegmentBarDrawing primitives(const SegmentBarInput& in, qreal W, qreal H, bool large,
                             bool reduceMotion, qreal dpr, double t) {
  SegmentBarDrawing d;
  d.track = QRectF(0, 0, W, H);
  d.radius = large ? 4 : H / 2;
  const double pul = pulse(reduceMotion, t);

  // The cases are tried in order: a completed download is a full green bar whatever its segments
  // say.
  if (in.status == DownloadStatus::completed) {
    d.items.push_back({QRectF(0, 0, W, H), {}, ColorRole::green, 1});
    return d;
  }
  if (in.total >= 1 && !in.segments.empty()) {
    const double T = static_cast<double>(in.total);
    const ColorRole c = in.status == DownloadStatus::failed ? ColorRole::red : ColorRole::accent;
    for (const SegmentSnapshot& s : in.segments) {
      double x = W * static_cast<double>(s.start) / T;
      // Negated so that a NaN ends at 0 too.
      if (!(x >= 0)) x = 0;
      const bool hasLength = s.end >= s.start;
      // Both ends are inclusive: 0 to 99 is 100 bytes. An end before the start counts as empty and
      // gets neither fill nor edge.
      const int64_t length = hasLength ? s.end - s.start + 1 : 0;
      // Held to 0...length. With W = 200 and T = 1000, a segment from 500 to 999 whose current is
      // 750 has done = 250, so it fills 50 from x = 100.
      const int64_t done =
          hasLength ? std::min(length, std::max<int64_t>(s.current - s.start, 0)) : 0;
      const double w = std::min(W * (static_cast<double>(done) / T), W - x);
      const bool running = s.active && in.active && hasLength;
      const bool incomplete = running && done < length;
      // Full strength marks a range still being received; finished and idle ranges are paler.
      if (w > 0) d.items.push_back({QRectF(x, 0, w, H), {}, c, incomplete ? 1.0 : 0.45});
      if (incomplete) {
        // Stays a device pixel inside the right end, where it would otherwise be clipped away.
        // With nothing received the edge stands at x.
        const double e = std::min(x + std::max(w, 0.0), W - 1 / dpr);
        d.items.push_back({QRectF(e, 0, large ? 2 : 1, H), {}, ColorRole::white, pul});
      }
      // A hairline one device pixel wide parts neighbouring segments; one starting at byte 0 needs
      // none.
      if (large && s.start >= 1) {
        d.items.push_back({QRectF(x, 0, 1 / dpr, H), {}, ColorRole::windowBackground, 0.8});
      }
    }
    return d;
  }
  if (in.status == DownloadStatus::probing || (in.active && in.total < 1)) {
    // A stripe leans left by 8 towards the bottom, so one that starts beyond W at the top can
    // still show below; hence the run past the width.
    for (double x = stripeOffset(reduceMotion, t); x <= W + 24; x += 24) {
      QPolygonF poly({QPointF(x, 0), QPointF(x + 12, 0), QPointF(x + 4, H), QPointF(x - 8, H)});
      d.items.push_back({{}, poly, ColorRole::accent, 0.45});
    }
    return d;
  }
  // Left over are states with no usable segments that are not probing, such as an inactive
  // download of unknown size.
  const double w = W * in.fraction;
  if (w > 0) {
    if (in.status == DownloadStatus::failed) {
      d.items.push_back({QRectF(0, 0, w, H), {}, ColorRole::red, 1});
    } else {
      d.items.push_back({QRectF(0, 0, w, H), {}, ColorRole::accent, 0.45});
    }
  }
  return d;
}

void paint(QPainter& p, const QRectF& rect, const SegmentBarDrawing& drawing,
           const QPalette& palette) {
  p.save();
  p.translate(rect.topLeft());
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath track;
  track.addRoundedRect(drawing.track, drawing.radius, drawing.radius);
  // Intersecting keeps a clip the caller has already set; restore() brings that one back.
  p.setClipPath(track, Qt::IntersectClip);
  p.fillPath(track, Theme::color(ColorRole::quaternary, palette));
  p.setPen(Qt::NoPen);
  for (const SegmentPrimitive& item : drawing.items) {
    QColor c = Theme::color(item.colour, palette);
    c.setAlphaF(c.alphaF() * item.opacity);
    p.setBrush(c);
    // An empty polygon marks the item as a rectangle.
    if (item.polygon.isEmpty()) {
      p.drawRect(item.rect);
    } else {
      p.drawPolygon(item.polygon);
    }
  }
  p.restore();
}

QString accessibleValue(const DownloadItem& item) {
  double f = item.fraction();
  f = std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
  // Truncated, not rounded: 0.999 reads as 99.
  const auto percent = static_cast<qlonglong>(std::trunc(f * 100));
  // A limit below 1 falls back to the item's connection count. The number goes in as %n, which
  // also picks the plural form.
  const qlonglong shown = item.connectionLimit() >= 1 ? item.connectionLimit() : item.connections();
  return QObject::tr("%1 percent, %2 of %n connections active", nullptr, static_cast<int>(shown))
      .arg(QString::number(percent), QString::number(item.activeConnections()));
}

}  // namespace SegmentBar

SegmentBarWidget::SegmentBarWidget(std::shared_ptr<DownloadItem> item, bool large,
                                   AnimationClock& clock, MotionPreference& motion, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), large_(large), clock_(clock), motion_(motion) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(large ? static_cast<int>(SegmentBar::largeHeight)
                       : static_cast<int>(SegmentBar::smallHeight));
  setAccessibleName(tr("Progress"));
  // The clock ticks for every moving bar: a still one repaints only when refreshed.
  connect(&clock_, &AnimationClock::frame, this, [this] {
    // Tested again on each frame, as the item may have stopped since the last refresh.
    if (item_ && isVisible() && SegmentBar::animates(*item_, motion_.reduceMotion())) update();
  });
  connect(&motion_, &MotionPreference::changed, this, &SegmentBarWidget::refresh);
  refresh();
}

void SegmentBarWidget::setItem(std::shared_ptr<DownloadItem> item) {
  item_ = std::move(item);
  refresh();
}

void SegmentBarWidget::refresh() {
  if (item_) setAccessibleDescription(SegmentBar::accessibleValue(*item_));
  updateSubscription();
  update();
}

QSize SegmentBarWidget::sizeHint() const {
  return {120, height()};
}

// The constructor comes here before the widget is shown, so unsubscribe must accept a widget that
// never subscribed.
void SegmentBarWidget::updateSubscription() {
  if (item_ && isVisible() && SegmentBar::animates(*item_, motion_.reduceMotion())) {
    clock_.subscribe(this);
  } else {
    clock_.unsubscribe(this);
  }
}

// Qt has already switched isVisible() when a show or hide event arrives, so the same check serves
// both.
void SegmentBarWidget::showEvent(QShowEvent*) {
  updateSubscription();
}
void SegmentBarWidget::hideEvent(QHideEvent*) {
  updateSubscription();
}

void SegmentBarWidget::paintEvent(QPaintEvent*) {
  if (!item_) return;
  QPainter p(this);
  auto drawing = SegmentBar::primitives(SegmentBarInput::from(*item_), width(), height(), large_,
                                        motion_.reduceMotion(), devicePixelRatioF(), clock_.now());
  SegmentBar::paint(p, rect(), drawing, palette());
}

}  // namespace zelto
