// Cancels from another thread once the work is where the test wants it (`ready` holds, polled
// for at most 10 s), to time how promptly cancelled work ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/CancelToken.hpp"

namespace zelto::test {

class DelayedCancel {
 public:
  DelayedCancel(std::function<void()> cancel, std::function<bool()> ready)
      : thread_([this, cancel = std::move(cancel), ready = std::move(ready)] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          cancelledAt_ = std::chrono::steady_clock::now();
          cancel();
        }) {}
  DelayedCancel(std::shared_ptr<CancelToken> token, std::function<bool()> ready)
      : DelayedCancel([token = std::move(token)] { token->cancel(); }, std::move(ready)) {}
  ~DelayedCancel() {
    if (thread_.joinable()) thread_.join();
  }
  DelayedCancel(const DelayedCancel&) = delete;
  DelayedCancel& operator=(const DelayedCancel&) = delete;

  // Seconds from the cancel to now; call it right where the cancelled work has ended.
  double secondsSinceCancel() {
    const auto ended = std::chrono::steady_clock::now();
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration<double>(ended - cancelledAt_).count();
  }

 private:
  std::chrono::steady_clock::time_point cancelledAt_;
  std::thread thread_;
};

}  // namespace zelto::test
