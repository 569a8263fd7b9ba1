// A download's byte ranges as a bar: received bytes filled, a range in flight with a pulsing
// white edge, stripes while the size is unknown. The geometry is a pure function of a snapshot,
// the size, the display scale and the time; one painter serves the table and the widget.
#pragma once

#include <QPolygonF>
#include <QRectF>
#include <QWidget>

#include <memory>
#include <vector>

#include "components/Theme.hpp"
#include "engine/TransferTypes.hpp"
#include "manager/DownloadItem.hpp"

namespace zelto {

class AnimationClock;
class MotionPreference;

struct SegmentBarInput {
  std::vector<SegmentSnapshot> segments;
  int64_t total = 0;    // 0 while unknown
  double fraction = 0;  // clamped to 0...1
  DownloadStatus status = DownloadStatus::queued;
  bool active = false;

  static SegmentBarInput from(const DownloadItem& item);
};

struct SegmentPrimitive {
  QRectF rect;        // when polygon is empty
  QPolygonF polygon;  // a stripe
  ColorRole colour;
  qreal opacity = 1;
  bool operator==(const SegmentPrimitive&) const = default;
};

struct SegmentBarDrawing {
  QRectF track;
  qreal radius = 0;
  // Drawn in order over the quaternary track, clipped to it.
  std::vector<SegmentPrimitive> items;
};

namespace SegmentBar {
inline constexpr qreal smallHeight = 6;
inline constexpr qreal largeHeight = 28;
inline constexpr double period = 1.2;
// `t` in seconds since 2001-01-01 UTC.
SegmentBarDrawing primitives(const SegmentBarInput& in, qreal w, qreal h, bool large,
                             bool reduceMotion, qreal dpr, double t);
double pulse(bool reduceMotion, double t);
double stripeOffset(bool reduceMotion, double t);
void paint(QPainter& p, const QRectF& rect, const SegmentBarDrawing& drawing,
           const QPalette& palette);
// Whether the bar moves: a frame clock is needed.
inline bool animates(const DownloadItem& item, bool reduceMotion) {
  return item.isActive() && !reduceMotion;
}
// "99 percent, 3 of 8 connections active".
QString accessibleValue(const DownloadItem& item);
}  // namespace SegmentBar

// The bar as a widget (6 or 28 high), for the inspector and the tray panel. Its owner calls
// refresh() when the item changed; it subscribes to the clock only while it moves and shows.
class SegmentBarWidget : public QWidget {
 public:
  SegmentBarWidget(std::shared_ptr<DownloadItem> item, bool large, AnimationClock& clock,
                   MotionPreference& motion, QWidget* parent = nullptr);
  void setItem(std::shared_ptr<DownloadItem> item);
  void refresh();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void updateSubscription();
  std::shared_ptr<DownloadItem> item_;
  bool large_;
  AnimationClock& clock_;
  MotionPreference& motion_;
};

}  // namespace zelto
