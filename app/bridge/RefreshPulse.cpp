/*
 * Merges the sets that the bridge flushes and passes them on together when a single-shot timer
 * fires.
 */
#include "bridge/RefreshPulse.hpp"

namespace zelto {

RefreshPulse::RefreshPulse(AppModelQt& bridge, QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setInterval(intervalMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &RefreshPulse::flushNow);
  connect(&bridge, &AppModelQt::flushed, this, &RefreshPulse::collect);
}

void RefreshPulse::collect(const ChangeSet& c) {
  pending_.merge(c);
  // Later changes do not restart the timer, so a steady stream cannot postpone the pulse.
  if (!armed_) {
    armed_ = true;
    timer_.start();
  }
}

void RefreshPulse::flushNow() {
  timer_.stop();
  if (!armed_) return;
  armed_ = false;
  ChangeSet out = std::exchange(pending_, ChangeSet{});
  Q_EMIT refresh(out);
}

}  // namespace zelto
