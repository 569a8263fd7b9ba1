#include "platform/HttpFetch.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "platform/MultiLoop.hpp"

namespace zelto::http {

namespace {

// The one request of a fetch, as a client of the engine's loop.
class FetchClient final : public MultiLoop::Client {
 public:
  FetchClient(MultiLoop& loop, const FetchOptions& options,
              const std::shared_ptr<CancelToken>& cancel)
      : loop_(loop), options_(options), cancel_(cancel) {}

  void start(const Request& request) { id_ = loop_.start(request); }

  FetchResult result() {
    if (cancel_ && cancel_->isCancelled()) throw PlatformError(cancelledError());
    if (error_) std::rethrow_exception(error_);
    if (!stopped_ && failure_) throw PlatformError(*failure_);
    if (!head_) throw PlatformError(netError(CURLE_WEIRD_SERVER_REPLY, "no HTTP response"));
    FetchResult out;
    out.end = end_;
    out.head = std::move(*head_);
    out.body = std::move(body_);
    return out;
  }

 private:
  bool onResponse(MultiLoop::TaskId, const ResponseHead& head) override {
    return guarded([&] {
      head_ = head;
      if (options_.headOnly) return stop(FetchResult::End::headOnly);
      if (options_.acceptHead && !options_.acceptHead(*head_)) {
        return stop(FetchResult::End::refused);
      }
      return true;
    });
  }

  void onData(MultiLoop::TaskId, const char* data, size_t n) override {
    if (stopped_) return;
    guarded([&] {
      auto room = static_cast<size_t>(std::max<int64_t>(0, options_.maxBody)) - body_.size();
      if (n > room) {
        body_.append(data, room);
        loop_.stop(id_);
        return stop(FetchResult::End::tooLarge);
      }
      body_.append(data, n);
      return true;
    });
  }

  // curl ended without a head that we took as final: the last head it delivered is the reply.
  void onLastHead(MultiLoop::TaskId, const ResponseHead& head) override { head_ = head; }

  void onComplete(MultiLoop::TaskId, const std::optional<NetError>& error) override {
    failure_ = error;
    ended_ = true;
  }

  void onRound() override {
    if (!ended_ && cancel_ && cancel_->isCancelled()) loop_.stop(id_);
  }
  void onTick(MultiLoop::Clock::time_point) override {}
  bool done() const override { return ended_; }

  bool stop(FetchResult::End end) {
    stopped_ = true;
    end_ = end;
    return false;
  }

  // No exception may cross curl's C frames: it is kept, the request stopped, and rethrown.
  template <class F>
  bool guarded(F&& step) {
    try {
      return step();
    } catch (...) {
      error_ = std::current_exception();
      stopped_ = true;
      loop_.stop(id_);
      return false;
    }
  }

  MultiLoop& loop_;
  const FetchOptions& options_;
  const std::shared_ptr<CancelToken>& cancel_;
  MultiLoop::TaskId id_ = 0;
  std::optional<ResponseHead> head_;
  std::string body_;
  FetchResult::End end_ = FetchResult::End::complete;
  bool stopped_ = false;  // we ended the transfer on purpose
  bool ended_ = false;
  std::optional<NetError> failure_;
  std::exception_ptr error_;
};

// Tears down in the one safe order: no waker can reach the loop once it is closed.
struct Session {
  MultiLoop loop;
  CancelToken::Registration registration;
  ~Session() {
    registration.reset();
    loop.close();
  }
};

}  // namespace

FetchResult fetch(const Request& request, const FetchOptions& options,
                  const std::shared_ptr<CancelToken>& cancel) {
  if (cancel && cancel->isCancelled()) throw PlatformError(cancelledError());

  Session s;
  FetchClient client(s.loop, options, cancel);
  s.loop.open();
  if (cancel) {
    MultiLoop* loop = &s.loop;
    s.registration = CancelToken::onCancel(cancel, [loop] { loop->wakeup(); });
  }
  client.start(request);
  // The loop's ticks are not used; the idle watchdog keeps its own deadlines.
  s.loop.run(client, std::chrono::seconds(1));
  return client.result();
}

}  // namespace zelto::http
