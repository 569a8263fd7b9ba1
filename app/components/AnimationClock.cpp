/*
 * Holds the subscribers in a set and runs one repeating timer while that set is not empty; each
 * timeout is passed on as the frame signal.
 */
#include "components/AnimationClock.hpp"

namespace zelto {

AnimationClock::AnimationClock(std::function<double()> now, QObject* parent)
    : QObject(parent), now_(std::move(now)) {
  timer_.setInterval(intervalMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &AnimationClock::frame);
}

void AnimationClock::subscribe(QObject* who) {
  if (subscribers_.contains(who)) return;
  subscribers_.insert(who);
  connect(who, &QObject::destroyed, this, &AnimationClock::unsubscribe, Qt::UniqueConnection);
  update();
}

void AnimationClock::unsubscribe(QObject* who) {
  if (!subscribers_.remove(who)) return;
  // Undoes the link made by subscribe, so that an object which left by itself no longer calls back
  // when it is destroyed.
  disconnect(who, &QObject::destroyed, this, &AnimationClock::unsubscribe);
  update();
}

void AnimationClock::update() {
  if (subscribers_.isEmpty()) {
    timer_.stop();
  } else if (!timer_.isActive()) {
    timer_.start();
  }
}

}  // namespace zelto
