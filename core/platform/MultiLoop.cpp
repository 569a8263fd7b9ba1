/*
 * Runs many curl transfers on one multi handle from the thread that calls run(), and keeps the
 * multi handles of finished downloads in a process-wide list, to be taken up again by origin. Each
 * round of run() ends pending stops, polls, lets curl work, collects finished transfers, then
 * checks idle times and the tick. Curl's callbacks reach the client directly, but they only mark a
 * request through stop(). It leaves tasks_ later in end(), which makes its one onComplete() call.
 * open() must come before start() and run(), which use multi_ unchecked.
 */
#include "platform/MultiLoop.hpp"

#include <algorithm>
#include <string>

namespace zelto::http {

std::shared_ptr<Connections> Connections::make() {
  auto c = std::make_shared<Connections>();
  c->multi_ = makeMulti();
  return c;
}

namespace {

constexpr size_t kKeptCaches = 16;
constexpr auto kKeptFor = std::chrono::seconds(60);

// The port is always written out, so an https URL without a port and one with port 443 give the
// same key.
std::string originOf(const Url& url) {
  const std::optional<int> port = url.port();
  return url.scheme() + "://" + url.host() + ":" +
         std::to_string(port                      ? *port
                        : url.scheme() == "https" ? 443
                                                  : 80);
}

struct KeptCaches {
  struct Entry {
    std::string origin;
    std::chrono::steady_clock::time_point since;
    std::shared_ptr<Connections> connections;
  };
  std::mutex mutex;
  std::vector<Entry> entries;  // oldest first
};
KeptCaches& keptCaches() {
  static KeptCaches kept;
  return kept;
}

}  // namespace

// The entry leaves the list when it is handed out, so two loops never get the same multi handle
// from here. With two entries of one origin, 70 and 10 seconds old, the first goes to `stale` and
// the second is returned.
std::shared_ptr<Connections> Connections::takeFor(const Url& url) {
  const std::string origin = originOf(url);
  std::vector<KeptCaches::Entry> stale;  // their connections are closed outside the lock
  std::shared_ptr<Connections> found;
  {
    KeptCaches& kept = keptCaches();
    std::lock_guard lock(kept.mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = kept.entries.begin(); it != kept.entries.end();) {
      // Age is tested before origin, so a match older than kKeptFor is not handed out.
      if (now - it->since > kKeptFor) {
        stale.push_back(std::move(*it));
        it = kept.entries.erase(it);
      } else if (!found && it->origin == origin) {
        found = std::move(it->connections);
        it = kept.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  return found ? found : make();
}

void Connections::putBack(const Url& url, std::shared_ptr<Connections> connections) {
  if (!connections) return;
  std::vector<KeptCaches::Entry> dropped;
  {
    KeptCaches& kept = keptCaches();
    std::lock_guard lock(kept.mutex);
    kept.entries.push_back(
        {originOf(url), std::chrono::steady_clock::now(), std::move(connections)});
    // New entries go to the back, so the front is the oldest: a 17th entry pushes out the first.
    while (kept.entries.size() > kKeptCaches) {
      dropped.push_back(std::move(kept.entries.front()));
      kept.entries.erase(kept.entries.begin());
    }
  }
}

void Connections::forgetAllForTesting() {
  // Declared before the lock, so it is destroyed after the unlock and no connection is closed
  // while the mutex is held.
  std::vector<KeptCaches::Entry> dropped;
  KeptCaches& kept = keptCaches();
  std::lock_guard lock(kept.mutex);
  dropped.swap(kept.entries);
}

MultiLoop::~MultiLoop() {
  close();
}

void MultiLoop::open(std::shared_ptr<Connections> connections) {
  if (!connections) connections = Connections::make();
  std::lock_guard lock(wakeMutex_);
  // The shared pointer keeps the handle alive for as long as the raw multi_ points at it.
  connections_ = std::move(connections);
  multi_ = connections_->multi_.get();
}

// multi_ is cleared under the lock first, so a late wakeup() finds null. The local reference then
// holds the handle until the requests are removed and freed. No onComplete() is called, and a
// second close() finds nothing to do.
void MultiLoop::close() {
  std::shared_ptr<Connections> connections;
  CURLM* m = nullptr;
  {
    std::lock_guard lock(wakeMutex_);
    connections = std::move(connections_);
    m = multi_;
    multi_ = nullptr;
  }
  if (m) {
    for (auto& [id, task] : tasks_) curl_multi_remove_handle(m, task->easy->handle());
  }
  tasks_.clear();
  stops_.clear();
  spare_.clear();
}

MultiLoop::TaskId MultiLoop::start(const Request& request) {
  std::unique_ptr<Easy> reuse;
  if (!spare_.empty()) {
    reuse = std::move(spare_.back());
    spare_.pop_back();
  }
  auto task = std::make_unique<Task>(
      Task{this, nextId_, makeEasy(request, std::move(reuse)), HeaderParser(request), Clock::now(),
           std::chrono::milliseconds(idleTimeoutMs(request)), false, false, false, std::nullopt});
  CURL* h = task->easy->handle();
  // Curl keeps this raw pointer. The Task sits on the heap behind a unique_ptr, so moving it into
  // tasks_ leaves the address valid. drainDone() finds the Task again through it.
  curl_easy_setopt(h, CURLOPT_PRIVATE, task.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &MultiLoop::headerCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, task.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &MultiLoop::writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, task.get());
  // Twice curl's default: half the reads and window updates per byte, which is most of the
  // CPU a fast transfer costs, for 16 KiB more per connection.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
  CURLMcode rc = curl_multi_add_handle(multi_, h);
  if (rc != CURLM_OK) {
    throw PlatformError(NetError{CURLE_FAILED_INIT, false, false, curl_multi_strerror(rc)});
  }
  // The id is used up only here: when curl refuses the handle, the throw frees the task and the
  // next start() gets the same id.
  TaskId id = nextId_++;
  tasks_.emplace(id, std::move(task));
  return id;
}

// Only marks and queues, because curl does not allow a handle to be removed from inside its own
// callbacks. The first stop wins: a later one with another error changes nothing.
void MultiLoop::stop(TaskId id, std::optional<NetError> error) {
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second->stopped) return;
  it->second->stopped = true;
  it->second->stopError = std::move(error);
  stops_.push_back(id);
}

void MultiLoop::resume(TaskId id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end() || !it->second->paused || it->second->stopped) return;
  Task& t = *it->second;
  // Cleared before the call into curl, which may run writeCallback() at once and pause again;
  // clearing it afterwards would lose that new pause. The idle time starts afresh here too.
  t.paused = false;
  t.lastActivity = Clock::now();
  curl_easy_pause(t.easy->handle(), CURLPAUSE_CONT);
}

void MultiLoop::wakeup() {
  // Held during the curl call, so close() cannot let go of the handle in the middle of it.
  std::lock_guard lock(wakeMutex_);
  if (multi_) curl_multi_wakeup(multi_);
}

size_t MultiLoop::headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Task*>(user);
  const size_t n = size * count;
  if (t->stopped) return 0;
  t->lastActivity = Clock::now();
  try {
    if (t->parser.feed(t->easy->handle(), std::string_view(data, n))) {
      t->headDone = true;
      if (!t->loop->client_->onResponse(t->id, t->parser.head())) {
        t->loop->stop(t->id);
        return 0;
      }
    }
  } catch (...) {
    // An exception must not unwind through curl's C code, so it becomes a stop that ends as
    // cancelled. Returning 0 makes curl fail the transfer.
    t->loop->stop(t->id);
    return 0;
  }
  // onResponse() may have accepted the head and yet called stop() for this request.
  return t->stopped ? 0 : n;
}

size_t MultiLoop::writeCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Task*>(user);
  const size_t n = size * count;
  if (t->stopped) return 0;
  if (!t->headDone) return n;  // never happens: curl delivers no body before the final head
  t->lastActivity = Clock::now();
  try {
    // Asked before any byte is handed over: on a pause curl keeps the whole piece and delivers it
    // again, so onData() sees nothing twice.
    if (t->loop->client_->wantsPause(t->id, n)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->loop->client_->onData(t->id, data, n);
  } catch (...) {
    t->loop->stop(t->id);
  }
  return n;
}

void MultiLoop::end(TaskId id, std::optional<NetError> error) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  // Out of the map before the client hears of it, so a stop() for this id from a callback does
  // nothing.
  std::unique_ptr<Task> task = std::move(it->second);
  tasks_.erase(it);
  CURL* h = task->easy->handle();
  if (!task->headDone && !error && task->parser.sawHead()) {
    ResponseHead& head = task->parser.head();
    const char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.effectiveURL = effective;
    }
    client_->onLastHead(id, head);
  }
  curl_multi_remove_handle(multi_, h);
  // A handle that ended paused keeps curl's held bytes: not worth reusing.
  if (spare_.size() < 8 && !task->paused) spare_.push_back(std::move(task->easy));
  // Comes last, when the easy handle is already in spare_, so a start() made in this callback can
  // reuse it.
  client_->onComplete(id, error);
}

void MultiLoop::drainDone() {
  // Collected first, since a message does not survive curl_multi_remove_handle(), which end()
  // calls.
  std::vector<std::pair<TaskId, CURLcode>> done;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Task* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t) done.emplace_back(t->id, msg->data.result);
  }
  for (auto [id, code] : done) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    Task& t = *it->second;
    std::optional<NetError> error;
    // The stop reason goes before curl's code, which after a refused callback is only a write
    // error.
    if (t.stopped) {
      error = t.stopError ? *t.stopError : cancelledError();
    } else if (code != CURLE_OK) {
      error = replyError(code, *t.easy, t.headDone);
    }
    end(id, std::move(error));
  }
}

void MultiLoop::processStops() {
  while (!stops_.empty()) {
    std::vector<TaskId> ids;
    // onComplete() may call stop() and grow stops_, so a swapped-out copy is walked and the outer
    // loop takes the new ones. Ids that drainDone() has already ended are skipped.
    ids.swap(stops_);
    for (TaskId id : ids) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      std::optional<NetError> error =
          it->second->stopError ? *it->second->stopError : cancelledError();
      end(id, std::move(error));
    }
  }
}

void MultiLoop::watchdog(Clock::time_point now) {
  for (auto& [id, task] : tasks_) {
    if (task->paused) {
      task->lastActivity = now;
    } else if (!task->stopped && now - task->lastActivity > task->idle) {
      stop(id, timeoutError());
    }
  }
}

// Waits for the nearest of tick, idle deadline and curl's own timer, at most a second. With 250 ms
// to the tick and curl asking for 40, the result is 40; with no curl timer (-1) it is 251. The
// extra millisecond makes up for the truncation, so the poll does not wake just short of the
// deadline and spin.
long MultiLoop::pollTimeoutMs(Clock::time_point now, Clock::time_point nextTick) const {
  if (!stops_.empty()) return 0;
  Clock::time_point deadline = nextTick;
  for (auto& [id, task] : tasks_) {
    if (!task->stopped && !task->paused) {
      deadline = std::min(deadline, task->lastActivity + task->idle);
    }
  }
  long curlMs = -1;
  curl_multi_timeout(multi_, &curlMs);
  auto untilDeadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  long ms = static_cast<long>(std::clamp<int64_t>(untilDeadline, 0, 1000));
  if (curlMs >= 0) ms = std::min(ms, curlMs);
  return ms;
}

void MultiLoop::run(Client& client, Clock::duration tickInterval) {
  client_ = &client;
  Clock::time_point nextTick = Clock::now() + tickInterval;
  for (;;) {
    // Comes before the done() check, so requests started here keep the loop going.
    client.onRound();
    processStops();
    if (client.done() && tasks_.empty()) break;
    int running = 0;
    CURLMcode mc = curl_multi_poll(
        multi_, nullptr, 0, static_cast<int>(pollTimeoutMs(Clock::now(), nextTick)), nullptr);
    if (mc == CURLM_OK) mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      throw PlatformError(NetError{CURLE_FAILED_INIT, false, false, curl_multi_strerror(mc)});
    }
    drainDone();
    processStops();
    Clock::time_point now = Clock::now();
    // Runs after curl has read what was waiting, so data that came during a long round counts as
    // activity.
    watchdog(now);
    processStops();
    if (now >= nextTick) {
      if (!client.done()) client.onTick(now);
      nextTick += tickInterval;
      if (nextTick <= now) {
        // Moves to the first deadline after now. With a 100 ms interval, nextTick at 1100 and now
        // at 1350, behind is 3 and the next tick is at 1400. tickInterval is the divisor and must
        // be above zero.
        auto behind = (now - nextTick) / tickInterval + 1;
        nextTick += behind * tickInterval;
      }
      processStops();
    }
  }
}

}  // namespace zelto::http
