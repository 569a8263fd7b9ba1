// The one frame clock of the views: a 67 ms timer (at most 15 frames a second) that runs only
// while something subscribed, so idle windows wake nobody. All bars read one time, so they
// pulse together.
#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>

namespace zelto {

class AnimationClock : public QObject {
  Q_OBJECT
 public:
  // `now` gives seconds since 2001-01-01 UTC (the injected clock's wall time).
  explicit AnimationClock(std::function<double()> now, QObject* parent = nullptr);

  // Idempotent; a destroyed subscriber leaves by itself.
  void subscribe(QObject* who);
  void unsubscribe(QObject* who);
  bool isRunning() const { return timer_.isActive(); }
  int subscriberCount() const { return static_cast<int>(subscribers_.size()); }
  double now() const { return now_(); }

  static constexpr int intervalMs = 67;

 signals:
  void frame();

 private:
  void update();
  std::function<double()> now_;
  QSet<QObject*> subscribers_;
  QTimer timer_;
};

// Qt 6.4 reads no reduce-motion setting: the application injects one, off unless told.
class MotionPreference : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool reduceMotion() const { return reduce_; }
  void setReduceMotion(bool on) {
    if (on == reduce_) return;
    reduce_ = on;
    Q_EMIT changed(on);
  }

 signals:
  void changed(bool reduceMotion);

 private:
  bool reduce_ = false;
};

}  // namespace zelto
