// A serial queue on its own thread: jobs run one at a time, in the order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelto {

class IoWorker {
 public:
  explicit IoWorker(std::string name) : name_(std::move(name)) {}
  // Owners stop the worker themselves; this only catches a forgotten stop.
  ~IoWorker();
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;

  void start();
  // Dropped when the worker is not running. What the job throws is logged.
  void post(std::function<void()> job);
  // Runs job after everything posted before it and returns once it has run, rethrowing what
  // it threw. Without a running thread the job runs on the caller's.
  void postAndWait(const std::function<void()>& job);
  // Runs what is queued, then joins the thread.
  void stopAndJoin();

 private:
  void loop();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace zelto
