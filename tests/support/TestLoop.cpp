/*
 * Runs posted callbacks, timers and descriptor watches on one thread for tests, by a virtual or
 * the real clock. Other threads may add work: it is stored in the shared State under its mutex,
 * and a write to the eventfd then ends a blocking poll. runPending() drains what is ready;
 * runUntil() and advance() build on it, the first waiting in poll between drains, the second
 * stepping the virtual clock from timer to timer. Callbacks are picked under the lock but called
 * without it, so they can post, set timers or drop handles themselves.
 */
#include "TestLoop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelto::test {

struct TestLoop::State {
  Time mode;
  std::thread::id owner;
  int eventFd = -1;

  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  struct TimerEntry {
    Clock::time_point due;
    std::function<void()> fn;
  };
  std::map<uint64_t, TimerEntry> timers;  // by sequence: equal due times keep setting order
  struct WatchEntry {
    int fd;
    std::shared_ptr<std::function<void()>> fn;
  };
  std::map<uint64_t, WatchEntry> watches;
  // Shared by timers and watches. It starts at 1 because pollSet() uses 0 for the eventfd's slot.
  uint64_t nextId = 1;
  Clock::time_point virtualNow{};

  // Reads virtualNow without locking, so the caller has to hold the mutex.
  Clock::time_point now() { return mode == Time::virtualTime ? virtualNow : Clock::now(); }

  void wake() {
    uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // One read resets the eventfd's counter to zero, so a single drain covers the wake-ups of many
  // posts. The descriptor is non-blocking, so a zero counter does not stall the loop.
  void drainEventFd() {
    uint64_t v;
    while (::read(eventFd, &v, sizeof v) < 0 && errno == EINTR) {
    }
  }

  size_t runQueue() {
    size_t ran = 0;
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) break;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
      ++ran;
    }
    return ran;
  }

  // Takes out the earliest timer due at or before limit.
  std::function<void()> takeDueTimer(Clock::time_point limit, Clock::time_point* due) {
    std::lock_guard lock(mutex);
    auto best = timers.end();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      // The strict comparison keeps the first entry found among equal due times, and the map runs
      // by id: of two timers due at 100 ms, the one set first wins.
      if (it->second.due <= limit && (best == timers.end() || it->second.due < best->second.due)) {
        best = it;
      }
    }
    if (best == timers.end()) return {};
    if (due) *due = best->second.due;
    auto fn = std::move(best->second.fn);
    timers.erase(best);
    return fn;
  }

  std::vector<pollfd> pollSet(std::vector<uint64_t>* ids) {
    std::lock_guard lock(mutex);
    std::vector<pollfd> fds;
    fds.push_back({eventFd, POLLIN, 0});
    ids->push_back(0);
    for (auto& [id, w] : watches) {
      fds.push_back({w.fd, POLLIN, 0});
      ids->push_back(id);
    }
    return fds;
  }

  // Polls the eventfd and the watched descriptors and runs the watches that are readable.
  size_t pollOnce(int timeoutMs) {
    std::vector<uint64_t> ids;
    auto fds = pollSet(&ids);
    int n;
    do {
      n = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    size_t ran = 0;
    if (fds[0].revents) drainEventFd();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      std::shared_ptr<std::function<void()>> fn;
      {
        std::lock_guard lock(mutex);
        auto it = watches.find(ids[i]);
        if (it == watches.end()) continue;  // removed by an earlier watch of this round
        // The shared_ptr keeps the function alive while it runs, even if it destroys its own
        // WatchHandle.
        fn = it->second.fn;
      }
      (*fn)();
      ++ran;
    }
    return ran;
  }

  size_t runPending() {
    size_t total = 0;
    for (int round = 0; round < 100000; ++round) {
      size_t ran = runQueue();
      ran += pollOnce(0);
      if (mode == Time::realTime) {
        while (auto fn = takeDueTimer(Clock::now(), nullptr)) {
          fn();
          ++ran;
        }
      }
      // A post queues its function before it writes to the eventfd, so a wake-up that pollOnce()
      // has just swallowed already has its entry in the queue. This second drain picks it up;
      // otherwise runUntil() could go to sleep on it.
      ran += runQueue();
      total += ran;
      if (ran == 0) return total;
    }
    throw std::runtime_error("TestLoop: callbacks keep re-arming themselves");
  }

  std::optional<Clock::time_point> nextTimerDue() {
    std::lock_guard lock(mutex);
    std::optional<Clock::time_point> due;
    for (auto& [id, t] : timers) {
      if (!due || t.due < *due) due = t.due;
    }
    return due;
  }
};

namespace {

class TimerHandle : public ExecutorHandle {
 public:
  TimerHandle(std::weak_ptr<TestLoop::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  // A handle that outlives the loop does nothing, as the weak_ptr no longer locks. A timer that
  // has fired has already left the map, so nothing is found then either.
  ~TimerHandle() override {
    if (auto s = state_.lock()) {
      std::function<void()> doomed;  // destroyed outside the lock
      std::lock_guard lock(s->mutex);
      auto it = s->timers.find(id_);
      if (it != s->timers.end()) {
        doomed = std::move(it->second.fn);
        s->timers.erase(it);
      }
    }
  }

 private:
  std::weak_ptr<TestLoop::State> state_;
  uint64_t id_;
};

class WatchHandle : public ExecutorHandle {
 public:
  WatchHandle(std::weak_ptr<TestLoop::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  ~WatchHandle() override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mutex);
      s->watches.erase(id_);
    }
  }

 private:
  std::weak_ptr<TestLoop::State> state_;
  uint64_t id_;
};

}  // namespace

TestLoop::TestLoop(Time mode) : state_(std::make_shared<State>()) {
  state_->mode = mode;
  state_->owner = std::this_thread::get_id();
  state_->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->eventFd < 0) throw std::runtime_error("TestLoop: eventfd failed");
}

TestLoop::~TestLoop() {
  ::close(state_->eventFd);
}

void TestLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(fn));
  }
  state_->wake();
}

Timer TestLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextId++;
    state_->timers[id] = {state_->now() + delay, std::move(fn)};
  }
  state_->wake();
  return std::make_unique<TimerHandle>(state_, id);
}

Watch TestLoop::watchReadable(int fd, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextId++;
    state_->watches[id] = {fd, std::make_shared<std::function<void()>>(std::move(fn))};
  }
  state_->wake();
  return std::make_unique<WatchHandle>(state_, id);
}

bool TestLoop::isMainThread() const {
  return std::this_thread::get_id() == state_->owner;
}

size_t TestLoop::runPending() {
  return state_->runPending();
}

bool TestLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    state_->runPending();
    if (pred()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto wakeAt = deadline;
    if (state_->mode == Time::realTime) {
      if (auto due = state_->nextTimerDue(); due && *due < wakeAt) wakeAt = *due;
    }
    // Rounded up, since rounding down would turn a remaining 0.4 ms into 0 and spin until the
    // timer is due. A timer that came due since runPending() gives a wait of zero or less, which
    // is clamped below.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    state_->pollOnce(static_cast<int>(std::max<int64_t>(ms, 0)));
  }
}

void TestLoop::advance(std::chrono::milliseconds d) {
  if (state_->mode != Time::virtualTime)
    throw std::logic_error("TestLoop: advance needs virtual time");
  Clock::time_point target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->virtualNow + d;
  }
  // Work already queued runs at the old time, so timers it sets count from there.
  state_->runPending();
  while (true) {
    Clock::time_point due;
    // Looked up afresh each turn, so timers set by callbacks join in: with the target at 1099 ms,
    // a callback at 250 that sets a 10 ms timer sees it fire at 260, before one due at 300.
    auto fn = state_->takeDueTimer(target, &due);
    if (!fn) break;
    {
      std::lock_guard lock(state_->mutex);
      // A negative delay gives a due time in the past, and the clock must not run backwards for
      // it.
      if (due > state_->virtualNow) state_->virtualNow = due;
    }
    fn();
    state_->runPending();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->virtualNow = target;
  }
  state_->runPending();
}

TestLoop::Clock::time_point TestLoop::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now();
}

}  // namespace zelto::test
