// Runs Qt's event loop in a test until a condition holds. The bound only stops a hung test; no
// test asserts on how long anything takes.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <functional>

namespace zelto::test {

inline bool runUntil(const std::function<bool()>& done, int boundMs = 30000) {
  QDeadlineTimer deadline(boundMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Events already posted, and those they post in turn, up to a few rounds; deleteLater()
// included, which processEvents() alone leaves for the outer loop.
inline void drainEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace zelto::test
