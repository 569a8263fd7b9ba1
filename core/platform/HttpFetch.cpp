#include "platform/HttpFetch.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace zelto::http {

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  explicit State(const Request& r, const FetchOptions& o) : parser(r), options(o) {}
  CURL* easy = nullptr;
  HeaderParser parser;
  const FetchOptions& options;
  Clock::time_point lastActivity = Clock::now();
  bool stopped = false;      // we ended the transfer on purpose
  std::exception_ptr error;  // thrown inside a callback, rethrown outside curl
  FetchResult::End end = FetchResult::End::complete;
  std::string body;
};

size_t headerLine(State* st, std::string_view line) {
  st->lastActivity = Clock::now();
  if (!st->parser.feed(st->easy, line)) return line.size();
  if (st->options.headOnly) {
    st->stopped = true;
    st->end = FetchResult::End::headOnly;
    return 0;
  }
  if (st->options.acceptHead && !st->options.acceptHead(st->parser.head())) {
    st->stopped = true;
    st->end = FetchResult::End::refused;
    return 0;
  }
  return line.size();
}

size_t bodyChunk(State* st, const char* data, size_t n) {
  st->lastActivity = Clock::now();
  if (!st->parser.done()) return n;
  auto room = static_cast<size_t>(std::max<int64_t>(0, st->options.maxBody)) - st->body.size();
  if (n > room) {
    st->body.append(data, room);
    st->stopped = true;
    st->end = FetchResult::End::tooLarge;
    return 0;
  }
  st->body.append(data, n);
  return n;
}

// No exception may cross curl's C frames.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  try {
    return headerLine(st, std::string_view(data, size * count));
  } catch (...) {
    st->error = std::current_exception();
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  try {
    return bodyChunk(st, data, size * count);
  } catch (...) {
    st->error = std::current_exception();
    return 0;
  }
}

// Tears down in the one safe order: no waker can reach the multi handle once it is gone.
struct Transfer {
  MultiPtr multi;
  std::unique_ptr<Easy> easy;
  CancelToken::Registration registration;
  bool added = false;
  ~Transfer() {
    registration.reset();
    if (added) curl_multi_remove_handle(multi.get(), easy->handle());
  }
};

}  // namespace

FetchResult fetch(const Request& request, const FetchOptions& options,
                  const std::shared_ptr<CancelToken>& cancel) {
  if (cancel && cancel->isCancelled()) throw TransferError(cancelledError());

  State st(request, options);
  Transfer t;
  t.easy = makeEasy(request);
  t.multi = makeMulti();
  st.easy = t.easy->handle();
  curl_easy_setopt(st.easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(st.easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(st.easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(st.easy, CURLOPT_WRITEDATA, &st);
  if (CURLMcode mc = curl_multi_add_handle(t.multi.get(), st.easy); mc != CURLM_OK) {
    throw TransferError(netError(CURLE_FAILED_INIT, curl_multi_strerror(mc)));
  }
  t.added = true;
  if (cancel) {
    CURLM* m = t.multi.get();
    t.registration = CancelToken::onCancel(cancel, [m] { curl_multi_wakeup(m); });
  }

  const auto idle = std::chrono::milliseconds(idleTimeoutMs(request));
  st.lastActivity = Clock::now();
  CURLcode result = CURLE_OK;
  for (;;) {
    if (cancel && cancel->isCancelled()) throw TransferError(cancelledError());
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi.get(), &running);
    if (mc != CURLM_OK) throw TransferError(netError(CURLE_FAILED_INIT, curl_multi_strerror(mc)));
    bool finished = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished) break;
    auto now = Clock::now();
    if (now - st.lastActivity >= idle) throw TransferError(timeoutError());
    long curlWait = -1;
    curl_multi_timeout(t.multi.get(), &curlWait);
    auto idleLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(st.lastActivity + idle - now);
    long wait = std::min<long>(1000, static_cast<long>(idleLeft.count()) + 1);
    if (curlWait >= 0) wait = std::min(wait, curlWait);
    curl_multi_poll(t.multi.get(), nullptr, 0, static_cast<int>(std::max(0L, wait)), nullptr);
  }

  if (cancel && cancel->isCancelled()) throw TransferError(cancelledError());
  if (st.error) std::rethrow_exception(st.error);
  if (!st.stopped && result != CURLE_OK) {
    throw TransferError(replyError(result, *t.easy, st.parser.done()));
  }

  FetchResult out;
  out.end = st.end;
  out.body = std::move(st.body);
  if (!st.parser.done()) {
    // curl ended without a head that we took as final (it did not follow a redirect after
    // all): the last head it delivered is the reply.
    if (!st.parser.sawHead()) {
      throw TransferError(netError(CURLE_WEIRD_SERVER_REPLY, "no HTTP response"));
    }
    out.head = st.parser.head();
    const char* effective = nullptr;
    if (curl_easy_getinfo(st.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      out.head.effectiveURL = effective;
    }
  } else {
    out.head = std::move(st.parser.head());
  }
  return out;
}

}  // namespace zelto::http
