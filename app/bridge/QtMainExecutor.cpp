#include "bridge/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zelto {

namespace {

bool onMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

class TimerHandle final : public ExecutorHandle {
 public:
  TimerHandle(std::chrono::milliseconds delay, std::function<void()> fn) : fn_(std::move(fn)) {
    timer_.setSingleShot(true);
    // The coarse timer may stretch a 100 ms poll by 5 %.
    timer_.setTimerType(delay < std::chrono::seconds(1) ? Qt::PreciseTimer : Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // fn may destroy this handle; it must not run out of a destroyed member.
      auto fn = std::move(fn_);
      fn();
    });
    timer_.start(delay);
  }
  ~TimerHandle() override { requireMainThread("destroying a timer"); }

 private:
  QTimer timer_;
  std::function<void()> fn_;
};

class WatchHandle final : public ExecutorHandle {
 public:
  WatchHandle(int fd, std::function<void()> fn)
      : fn_(std::make_shared<std::function<void()>>(std::move(fn))),
        notifier_(fd, QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [fn = fn_] { (*fn)(); });
  }
  ~WatchHandle() override { requireMainThread("destroying a watch"); }

 private:
  std::shared_ptr<std::function<void()>> fn_;
  QSocketNotifier notifier_;
};

}  // namespace

void requireMainThread(const char* what) {
  if (onMainThread()) return;
  std::fprintf(stderr, "zelto: %s off the main thread\n", what);
  std::abort();
}

QtMainExecutor::QtMainExecutor() {
  requireMainThread("creating the executor");
}

QtMainExecutor::~QtMainExecutor() = default;

void PostedCalls::push(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(fn));
  }
  // One queued call per call posted, so each runs where its post stands among Qt's events.
  QMetaObject::invokeMethod(this, "runOne", Qt::QueuedConnection);
}

void PostedCalls::runOne() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (calls_.empty()) return;
    fn = std::move(calls_.front());
    calls_.pop_front();
  }
  fn();
}

void QtMainExecutor::post(std::function<void()> fn) {
  // One post-event queue for all threads: FIFO in posting order, never inline.
  posted_.push(std::move(fn));
}

Timer QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  requireMainThread("postAfter");
  return std::make_unique<TimerHandle>(delay, std::move(fn));
}

Watch QtMainExecutor::watchReadable(int fd, std::function<void()> fn) {
  requireMainThread("watchReadable");
  return std::make_unique<WatchHandle>(fd, std::move(fn));
}

bool QtMainExecutor::isMainThread() const {
  return onMainThread();
}

}  // namespace zelto
