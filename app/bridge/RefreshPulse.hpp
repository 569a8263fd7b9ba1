// Field changes reach the views about ten times a second, however often transfers report: the
// first change arms a 100 ms timer and the pulse then emits everything collected, once. List
// changes are not delayed here; the list model applies them at the batcher's flush.
#pragma once

#include <QObject>
#include <QTimer>

#include "bridge/AppModelQt.hpp"

namespace zelto {

class RefreshPulse : public QObject {
  Q_OBJECT
 public:
  explicit RefreshPulse(AppModelQt& bridge, QObject* parent = nullptr);
  // Emits what is pending now (tests, and a view that must be current at once).
  void flushNow();
  static constexpr int intervalMs = 100;

 Q_SIGNALS:
  void refresh(const zelto::ChangeSet& changes);

 private:
  void collect(const ChangeSet& changes);
  ChangeSet pending_;
  bool armed_ = false;
  QTimer timer_;
};

}  // namespace zelto
