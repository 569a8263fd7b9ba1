/*
 * Runs a group of GET fetches on one MultiLoop, at most eight at a time per host, and gives each
 * outcome to its callback. add only queues; run starts what the limits allow, and the loop's
 * callbacks then carry a fetch from head through body to onComplete, where its place goes to the
 * next one waiting. A fetch lives in waiting_ until it starts and in tasks_, under its id, until
 * it completes. An exception from acceptHead becomes that fetch's own error, while one from a
 * completion callback ends the group and leaves through run.
 */
#include "platform/HttpFetch.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>

namespace zelto::http {

namespace {

// A body this short of known length is read to its end rather than abandoned: abandoning it
// would close the connection.
constexpr int64_t kDrainBytes = 65536;
constexpr int kPerHost = 8;

}  // namespace

class FetchGroup::Client final : public MultiLoop::Client {
 public:
  Client(std::shared_ptr<CancelToken> cancel, std::shared_ptr<Connections> connections)
      : cancel_(std::move(cancel)) {
    // Opened before the waker is registered, so a cancel cannot wake a loop that is not open yet.
    loop_.open(std::move(connections));
    if (cancel_) {
      MultiLoop* loop = &loop_;
      registration_ = CancelToken::onCancel(cancel_, [loop] { loop->wakeup(); });
    }
  }
  // Tears down in the one safe order: no waker can reach the loop once it is closed.
  ~Client() {
    registration_.reset();
    loop_.close();
  }

  // Copies the request and options, so the caller's may go. A completion callback may call this
  // while startWaiting walks the queue, which is why that walk starts over after each finish.
  void add(const Request& request, const FetchOptions& options, Then then) {
    Fetch f;
    f.request = request;
    f.options = options;
    f.then = std::move(then);
    waiting_.push_back(std::move(f));
  }

  void run() {
    startWaiting();
    // No task is left when nothing was queued or no fetch could start; the latter have already
    // been reported through finish.
    if (!tasks_.empty()) loop_.run(*this, std::chrono::seconds(1));
    if (error_) std::rethrow_exception(error_);
  }

 private:
  struct Fetch {
    Request request;
    FetchOptions options;
    Then then;
    // Set when the fetch is considered for starting, and the key by which onComplete gives back
    // its place in perHost_.
    std::string host;
    std::optional<ResponseHead> head;
    std::string body;
    FetchResult::End end = FetchResult::End::complete;
    bool stopped = false;  // we ended the transfer on purpose
    // The body is read and thrown away, to keep the connection.
    bool draining = false;
    std::exception_ptr error;
  };

  bool cancelled() const { return cancel_ && cancel_->isCancelled(); }

  // Starts what waits, as far as each host's limit allows; a fetch that cannot start ends here.
  void startWaiting() {
    for (auto it = waiting_.begin(); it != waiting_.end() && !error_;) {
      Fetch& f = *it;
      f.host = f.request.url.host();
      // A cancel skips the limit, so fetches held back by a busy host end at once too.
      if (!cancelled() && perHost_[f.host] >= kPerHost) {
        ++it;
        continue;
      }
      // Moved out and erased before finish runs: the callback may add to waiting_, which
      // invalidates both f and the iterator.
      Fetch fetch = std::move(f);
      it = waiting_.erase(it);
      if (cancelled()) {
        finish(std::move(fetch), std::make_exception_ptr(PlatformError(cancelledError())));
        it = waiting_.begin();
        continue;
      }
      MultiLoop::TaskId id = 0;
      try {
        id = loop_.start(fetch.request);
      } catch (...) {
        finish(std::move(fetch), std::current_exception());
        it = waiting_.begin();  // the callback may have added fetches
        continue;
      }
      // Counted only once the start has succeeded, to match the single decrement in onComplete.
      ++perHost_[fetch.host];
      tasks_.emplace(id, std::move(fetch));
    }
  }

  bool onResponse(MultiLoop::TaskId id, const ResponseHead& head) override {
    Fetch& f = tasks_.at(id);
    return guarded(id, f, [&] {
      f.head = head;
      if (f.options.headOnly) {
        const int64_t length = head.expectedContentLength();
        // A 404 of 1200 bytes is drained; one of 70000 bytes or of unknown length (-1) is stopped,
        // and so is a 200 of any length.
        f.draining =
            (head.status == 206 || head.status >= 300) && length >= 0 && length <= kDrainBytes;
        return f.draining || stop(f, FetchResult::End::headOnly);
      }
      // Not asked for headOnly fetches, which have returned above.
      if (f.options.acceptHead && !f.options.acceptHead(*f.head)) {
        return stop(f, FetchResult::End::refused);
      }
      return true;
    });
  }

  void onData(MultiLoop::TaskId id, const char* data, size_t n) override {
    Fetch& f = tasks_.at(id);
    if (f.stopped || f.draining) return;
    guarded(id, f, [&] {
      // The body never grows past maxBody, so the subtraction cannot wrap; a negative maxBody
      // counts as 0. With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and ends as
      // tooLarge, while a chunk of 2 just fits.
      auto room = static_cast<size_t>(std::max<int64_t>(0, f.options.maxBody)) - f.body.size();
      if (n > room) {
        f.body.append(data, room);
        // onData returns nothing to the loop, so the stop has to be asked for here.
        loop_.stop(id);
        return stop(f, FetchResult::End::tooLarge);
      }
      f.body.append(data, n);
      return true;
    });
  }

  // curl ended without a head that we took as final: the last head it delivered is the reply.
  void onLastHead(MultiLoop::TaskId id, const ResponseHead& head) override {
    tasks_.at(id).head = head;
  }

  void onComplete(MultiLoop::TaskId id, const std::optional<NetError>& failure) override {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    Fetch f = std::move(it->second);
    // The fetch leaves tasks_ and its host's count before its callback runs, so startWaiting below
    // finds the place free.
    tasks_.erase(it);
    --perHost_[f.host];
    std::exception_ptr error = f.error;
    // A cancel outranks everything else, even a reply that arrived whole.
    if (cancelled()) {
      error = std::make_exception_ptr(PlatformError(cancelledError()));
    } else if (!error && f.draining) {
      // The head is the answer; a body that did not arrive whole costs only the connection.
      f.end = FetchResult::End::headOnly;
      f.body.clear();
    } else if (!error && !f.stopped && failure) {
      error = std::make_exception_ptr(PlatformError(*failure));
    } else if (!error && !f.head) {
      error = std::make_exception_ptr(
          PlatformError(netError(CURLE_WEIRD_SERVER_REPLY, "no HTTP response")));
    }
    finish(std::move(f), error);
    startWaiting();
  }

  void onRound() override {
    if (!cancelled() && !error_) return;
    for (auto& [id, f] : tasks_) loop_.stop(id);
    // After a callback's exception this does nothing, since the walk in startWaiting halts on
    // error_.
    startWaiting();  // ends what waits
  }
  void onTick(MultiLoop::Clock::time_point) override {}
  // Speaks for the queue alone; tasks_ is not consulted. Once error_ is set, what still waits is
  // given up without a callback.
  bool done() const override { return waiting_.empty() || error_; }

  void finish(Fetch f, std::exception_ptr error) {
    // After one callback has thrown, no other is called.
    if (error_) return;
    Outcome out;
    if (error) {
      out.error = error;
    } else {
      // Without an error the head is present: onComplete turns a missing one into an error first.
      out.result = FetchResult{f.end, std::move(*f.head), std::move(f.body)};
    }
    try {
      f.then(std::move(out));
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // Returns false so that a step can record why it ends and refuse the rest in one statement.
  static bool stop(Fetch& f, FetchResult::End end) {
    f.stopped = true;
    f.end = end;
    return false;
  }

  // No exception may cross curl's C frames: it is kept, the request stopped, and rethrown.
  template <class F>
  bool guarded(MultiLoop::TaskId id, Fetch& f, F&& step) {
    try {
      return step();
    } catch (...) {
      f.error = std::current_exception();
      f.stopped = true;
      loop_.stop(id);
      return false;
    }
  }

  MultiLoop loop_;
  std::shared_ptr<CancelToken> cancel_;
  CancelToken::Registration registration_;
  std::deque<Fetch> waiting_;
  std::map<MultiLoop::TaskId, Fetch> tasks_;
  std::map<std::string, int> perHost_;
  std::exception_ptr error_;  // of a callback
};

FetchGroup::FetchGroup(std::shared_ptr<CancelToken> cancel,
                       std::shared_ptr<Connections> connections)
    : client_(std::make_unique<Client>(std::move(cancel), std::move(connections))) {}

FetchGroup::~FetchGroup() = default;

void FetchGroup::add(const Request& request, const FetchOptions& options, Then then) {
  client_->add(request, options, std::move(then));
}

void FetchGroup::run() {
  client_->run();
}

FetchResult fetch(const Request& request, const FetchOptions& options,
                  const std::shared_ptr<CancelToken>& cancel,
                  const std::shared_ptr<Connections>& connections) {
  if (cancel && cancel->isCancelled()) throw PlatformError(cancelledError());
  // Declared before the group, so the callback's reference to it stays valid for as long as the
  // group lives.
  std::optional<FetchGroup::Outcome> outcome;
  FetchGroup group(cancel, connections);
  group.add(request, options, [&](FetchGroup::Outcome o) { outcome = std::move(o); });
  group.run();
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->result);
}

}  // namespace zelto::http
