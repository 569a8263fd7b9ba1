// The core's main-thread executor on Qt's event loop.
#pragma once

#include <QObject>

#include "platform/MainExecutor.hpp"

namespace zelto {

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
  QObject context_;
};

// Stops the process when called off the main thread: a timer or watch made there would never
// fire or would race the loop.
void requireMainThread(const char* what);

}  // namespace zelto
