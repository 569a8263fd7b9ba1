// Cancels from another thread once the work is where the test wants it: `arrived` returns then
// (a wait on the fault server's counts, say).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/CancelToken.hpp"

namespace zelto::test {

class DelayedCancel {
 public:
  DelayedCancel(std::function<void()> cancel, std::function<void()> arrived)
      : thread_([cancel = std::move(cancel), arrived = std::move(arrived)] {
          arrived();
          cancel();
        }) {}
  DelayedCancel(std::shared_ptr<CancelToken> token, std::function<void()> arrived)
      : DelayedCancel([token = std::move(token)] { token->cancel(); }, std::move(arrived)) {}
  ~DelayedCancel() {
    if (thread_.joinable()) thread_.join();
  }
  DelayedCancel(const DelayedCancel&) = delete;
  DelayedCancel& operator=(const DelayedCancel&) = delete;

 private:
  std::thread thread_;
};

}  // namespace zelto::test
