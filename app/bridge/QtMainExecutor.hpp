// The core's main-thread executor on Qt's event loop.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/MainExecutor.hpp"

namespace zelto {

// The calls posted from any thread, each run by one queued call of runOne(). The calls are
// handed over under the lock and the queued call carries nothing, so the hand-over is a
// synchronisation that ThreadSanitizer sees (Qt's own queue locks are invisible to it).
class PostedCalls final : public QObject {
  Q_OBJECT
 public:
  void push(std::function<void()> fn);
  Q_INVOKABLE void runOne();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
};

class QtMainExecutor final : public MainExecutor {
 public:
  // After the QCoreApplication; on its thread.
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  void post(std::function<void()> fn) override;
  Timer postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  Watch watchReadable(int fd, std::function<void()> fn) override;
  bool isMainThread() const override;

 private:
  // Calls posted to it die with it, so nothing runs after the executor is gone.
  PostedCalls posted_;
};

// Stops the process when called off the main thread: a timer or watch made there would never
// fire or would race the loop.
void requireMainThread(const char* what);

}  // namespace zelto
