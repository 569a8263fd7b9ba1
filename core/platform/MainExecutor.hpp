// The main thread's event loop as the core sees it. The app implements it on Qt; tests with a
// plain run loop that can also run in virtual time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zelto {

// A pending timer or a file-descriptor watch; destroying it cancels it.
class ExecutorHandle {
 public:
  virtual ~ExecutorHandle() = default;
};
using Timer = std::unique_ptr<ExecutorHandle>;
using Watch = std::unique_ptr<ExecutorHandle>;

class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  // Any thread; FIFO; never runs fn inline.
  virtual void post(std::function<void()> fn) = 0;
  virtual Timer postAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // fn runs on the main thread whenever fd is readable, until the Watch is destroyed.
  virtual Watch watchReadable(int fd, std::function<void()> fn) = 0;
  virtual bool isMainThread() const = 0;
};

}  // namespace zelto
