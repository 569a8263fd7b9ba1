// The loop of one transfer: many requests on one curl multi handle, all driven from the
// thread that calls run(). Per request the client sees the final head, then the body in
// order, then exactly one end. Other threads only wake the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Http.hpp"

namespace zelto::http {

// The connection cache of one download: one curl multi handle on which the probe, the mirror
// check and the transfer run their loops in turn, so that a connection one step leaves open
// carries the next step's requests. One loop at a time uses it, on one thread at a time.
class Connections {
 public:
  // Throws PlatformError (a NetError) when curl cannot make the handle.
  static std::shared_ptr<Connections> make();

  // Downloads from one server after another take up the connections the last one left open
  // (aria2c and browsers do no less): the cache a finished download of this origin (scheme,
  // host and port of `url`) gave back, else a new one. Give it back with putBack() once no
  // loop uses it any more; a few are kept, each for a minute at the most.
  static std::shared_ptr<Connections> takeFor(const Url& url);
  static void putBack(const Url& url, std::shared_ptr<Connections> connections);
  // Test-only: drops every kept cache.
  static void forgetAllForTesting();

 private:
  friend class MultiLoop;
  MultiPtr multi_;
};

class MultiLoop {
 public:
  using TaskId = uint64_t;
  using Clock = std::chrono::steady_clock;

  class Client {
   public:
    // The final head of a request; false refuses it (its end then comes cancelled).
    virtual bool onResponse(TaskId id, const ResponseHead& head) = 0;
    virtual void onData(TaskId id, const char* data, size_t size) = 0;
    // Asked before each piece of body: true pauses the request instead, and the same bytes
    // come again after resume(id).
    virtual bool wantsPause(TaskId, size_t) { return false; }
    // A request that ended without a final head (curl did not follow a redirect after all):
    // the last head it delivered, just before its end.
    virtual void onLastHead(TaskId, const ResponseHead&) {}
    // Once per started request, outside curl: may start and stop requests.
    virtual void onComplete(TaskId id, const std::optional<NetError>& error) = 0;
    // Every round of the loop, before it waits.
    virtual void onRound() = 0;
    // At each tick deadline; missed ticks are skipped, never run in a burst.
    virtual void onTick(Clock::time_point now) = 0;
    // The loop ends once this holds and no request is left.
    virtual bool done() const = 0;

   protected:
    ~Client() = default;
  };

  MultiLoop() = default;
  ~MultiLoop();
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  // Loop thread: takes the multi handle of `connections` (a new one of its own when none) and
  // lets it go again. close() ends what still runs, silently; connections left idle stay in
  // the shared cache.
  void open(std::shared_ptr<Connections> connections = nullptr);
  void close();

  // Loop thread, outside curl callbacks. Throws what makeEasy throws.
  TaskId start(const Request& request);
  // Loop thread, also inside callbacks: the request is removed after curl returns and ends
  // with `error` (cancelled when none). Its body callbacks stop at once.
  void stop(TaskId id, std::optional<NetError> error = std::nullopt);
  size_t inFlight() const { return tasks_.size(); }
  // Loop thread, outside curl callbacks: a paused request receives again (curl may deliver
  // the held bytes from inside this call). The idle watchdog never counts a pause.
  void resume(TaskId id);

  // Throws PlatformError (a NetError) when curl's multi handle fails; what still runs is then
  // left for close().
  void run(Client& client, Clock::duration tickInterval);

  // Any thread: a waiting poll returns at once.
  void wakeup();

 private:
  struct Task {
    MultiLoop* loop = nullptr;
    TaskId id = 0;
    std::unique_ptr<Easy> easy;
    HeaderParser parser;
    Clock::time_point lastActivity;
    Clock::duration idle{};
    bool headDone = false;
    bool stopped = false;
    bool paused = false;
    std::optional<NetError> stopError;
  };

  static size_t headerCallback(char* data, size_t size, size_t count, void* user);
  static size_t writeCallback(char* data, size_t size, size_t count, void* user);
  void drainDone();
  void processStops();
  void watchdog(Clock::time_point now);
  void end(TaskId id, std::optional<NetError> error);
  long pollTimeoutMs(Clock::time_point now, Clock::time_point nextTick) const;

  Client* client_ = nullptr;
  std::shared_ptr<Connections> connections_;
  CURLM* multi_ = nullptr;
  std::mutex wakeMutex_;  // guards multi_ for wakeup() from other threads
  std::map<TaskId, std::unique_ptr<Task>> tasks_;
  std::vector<TaskId> stops_;
  std::vector<std::unique_ptr<Easy>> spare_;
  TaskId nextId_ = 1;
};

}  // namespace zelto::http
