// Cancels a token from another thread after a delay, to time how promptly cancelled work ends.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "platform/CancelToken.hpp"

namespace zelto::test {

class DelayedCancel {
 public:
  DelayedCancel(std::shared_ptr<CancelToken> token, std::chrono::milliseconds after)
      : thread_([this, token = std::move(token), after] {
          std::this_thread::sleep_for(after);
          cancelledAt_ = std::chrono::steady_clock::now();
          token->cancel();
        }) {}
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
