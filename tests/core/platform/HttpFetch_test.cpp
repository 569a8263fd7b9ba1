#include "platform/HttpFetch.hpp"

// test-labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "DelayedCancel.hpp"
#include "FaultServer.hpp"
#include "base/Log.hpp"

namespace zelto::http {
namespace {

using test::FaultServer;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

FaultServer& server() {
  return FaultServer::instance();
}

// The URL must be one that Url::parse accepts, as its result is dereferenced unchecked. The
// timeout is in seconds.
Request requestFor(const std::string& u, std::vector<Header> headers = {}, double timeout = 10) {
  Request r;
  r.url = *Url::parse(u);
  r.headers = std::move(headers);
  r.timeout = timeout;
  return r;
}

FetchOptions bodyUpTo(int64_t cap) {
  FetchOptions o;
  o.maxBody = cap;
  return o;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Turns the expected exception into a value to check. With no error, or one that is not from the
// network, it records a failure and returns a default NetError, so the caller's checks still run.
// Exceptions of other types pass through.
NetError netErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    if (auto* n = e.netError()) return *n;
    ADD_FAILURE() << "not a network error: " << e.description();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(HttpFetch, ReadsTheBodyAndTheHead) {
  auto s = FaultServer::uniqueScenario();
  auto r = fetch(requestFor(server().url(s, "f.bin", "size=70000&seed=7&ctype=Text/Plain;+x=1")),
                 bodyUpTo(1 << 20), nullptr);
  EXPECT_EQ(r.end, FetchResult::End::complete);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.head.expectedContentLength(), 70000);
  // The type was requested as Text/Plain with a parameter; it comes back in lower case with the
  // parameter cut off.
  EXPECT_EQ(r.head.mimeType(), "text/plain");
  EXPECT_EQ(r.body, FaultServer::expectedContent(7, 0, 70000));
}

TEST(HttpFetch, WhatGoesOnTheWire) {
  auto s = FaultServer::uniqueScenario();
  fetch(requestFor(server().url(s, "f", "size=10"), {{"accept-encoding", "gzip, br"},
                                                     {"X-Empty", ""},
                                                     {"X-Blank", "   "},
                                                     {"X-Evil", "a\r\nX-Injected: 1"},
                                                     {"X-Kept", "v"}}),
        bodyUpTo(100), nullptr);
  json log = server().settledLog(s);
  ASSERT_EQ(log.size(), 1u);
  auto& e = log[0];
  // The caller's lower-case accept-encoding does not get through, not even as a second header: the
  // server sees identity alone.
  EXPECT_EQ(FaultServer::headerValues(e, "Accept-Encoding"), std::vector<std::string>{"identity"});
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value reaches the server only if it is passed in another form.
  EXPECT_EQ(FaultServer::headerValues(e, "X-Empty"), std::vector<std::string>{""});
  // Three blanks count as an empty value, and the header is still sent.
  EXPECT_EQ(FaultServer::headerValues(e, "X-Blank"), std::vector<std::string>{""});
  EXPECT_EQ(FaultServer::headerValues(e, "X-Kept"), std::vector<std::string>{"v"});
  // A value with a line break costs the whole header; it is neither shortened nor split into two.
  EXPECT_TRUE(FaultServer::headerValues(e, "X-Evil").empty());
  EXPECT_TRUE(FaultServer::headerValues(e, "X-Injected").empty());
  EXPECT_TRUE(
      FaultServer::headerValues(e, "User-Agent").empty());  // the probe layer adds it, not curl
  EXPECT_EQ(e.at("request_line").get<std::string>().substr(0, 4), "GET ");
  EXPECT_NE(e.at("request_line").get<std::string>().find("HTTP/1.1"), std::string::npos);
}

TEST(HttpFetch, IdleTimeOut) {
  struct Case {
    const char* what;
    const char* knobs;
    bool timesOut;
  };
  const Case cases[] = {
      {"stalled body", "size=100000&stall_at=40000&stall=30", true},
      {"no head for longer than the time-out", "size=10&ttfb=30", true},
      {"slow but steady body", "size=12000&rate=4000", false},
  };
  for (auto& c : cases) {
    auto s = FaultServer::uniqueScenario();
    auto started = Clock::now();
    auto req = requestFor(server().url(s, "f", c.knobs), {}, 1.0);
    if (c.timesOut) {
      NetError e = netErrorOf([&] { fetch(req, bodyUpTo(1 << 20), nullptr); });
      // Within the server's 30 s delay, and not before the time-out.
      EXPECT_TRUE(e.isTimeout) << c.what;
      EXPECT_EQ(e.code, CURLE_OPERATION_TIMEDOUT) << c.what;
      EXPECT_GE(secondsSince(started), 0.9) << c.what;
    } else {
      auto r = fetch(req, bodyUpTo(1 << 20), nullptr);
      EXPECT_EQ(r.body.size(), 12000u) << c.what;
      EXPECT_GT(secondsSince(started), 1.5) << c.what << ": not slower than the time-out";
    }
  }
}

TEST(HttpFetch, CancelFromAnotherThreadEndsAtOnce) {
  auto s = FaultServer::uniqueScenario();
  auto token = CancelToken::make();
  test::DelayedCancel cancel(token, [&] { server().waitFor(s, "held>=1"); });
  NetError e = netErrorOf(
      [&] { fetch(requestFor(server().url(s, "f", "hold_head"), {}, 60), bodyUpTo(100), token); });
  EXPECT_TRUE(e.isCancelled);
  EXPECT_FALSE(e.isTimeout);
  // The server still held the head: the cancel ended the wait.
  EXPECT_TRUE(FaultServer::leftDuringHold(server().settledLog(s).at(0)));
}

TEST(HttpFetch, AlreadyCancelledTokenSendsNothing) {
  auto s = FaultServer::uniqueScenario();
  auto token = CancelToken::make();
  token->cancel();
  NetError e = netErrorOf([&] { fetch(requestFor(server().url(s, "f")), bodyUpTo(100), token); });
  EXPECT_TRUE(e.isCancelled);
  // The error alone could also come from a request that was sent and then dropped; the empty log
  // rules that out.
  EXPECT_TRUE(server().settledLog(s).empty());
}

TEST(HttpFetch, CapsTheBody) {
  auto s = FaultServer::uniqueScenario();
  auto r = fetch(requestFor(server().url(s, "f", "size=67108864&seed=3")), bodyUpTo(5000), nullptr);
  // Reaching the cap is a normal result and not an exception, and the body keeps the first 5000
  // bytes.
  EXPECT_EQ(r.end, FetchResult::End::tooLarge);
  EXPECT_EQ(r.body, FaultServer::expectedContent(3, 0, 5000));
  json log = server().settledLog(s);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].at("closed_early").get<bool>());
  // The server may send more than the 5000 bytes kept, since socket buffers fill before it notices
  // the close. 16 MiB of the 64 MiB offered leaves room for that and still proves an early end.
  EXPECT_LT(log[0].at("body_bytes").get<int64_t>(), 16 << 20);
}

TEST(HttpFetch, HeadOnlyAndRefusedHeadsReadNoBody) {
  auto s = FaultServer::uniqueScenario();
  FetchOptions head;
  head.headOnly = true;
  auto r = fetch(requestFor(server().url(s, "f", "size=1000")), head, nullptr);
  EXPECT_EQ(r.end, FetchResult::End::headOnly);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_TRUE(r.body.empty());

  FetchOptions picky = bodyUpTo(1000);
  long seen = 0;
  picky.acceptHead = [&](const ResponseHead& h) {
    // Recorded to show that the callback ran and saw the real status. It accepts only 206, so the
    // 404 is refused and its 1000 bytes are not delivered.
    seen = h.status;
    return h.status == 206;
  };
  r = fetch(requestFor(server().url(s, "f", "size=1000&status=404")), picky, nullptr);
  EXPECT_EQ(seen, 404);
  EXPECT_EQ(r.end, FetchResult::End::refused);
  EXPECT_TRUE(r.body.empty());
}

// A fetch on a download's connections leaves its connection for the next one, unless the
// body it abandons could be the whole file.
TEST(HttpFetch, TheNextFetchGoesOnTheConnectionLeftOpen) {
  struct Case {
    const char* what;
    std::vector<Header> first;  // head only
    int64_t connections;
  };
  const Case cases[] = {
      {"a one-byte range", {{"Range", "bytes=0-0"}}, 1},
      {"an error page", {{"Range", "bytes=99999999-"}}, 1},  // 416 with a short body
      {"a whole file abandoned at its head", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = FaultServer::uniqueScenario();
    auto connections = Connections::make();
    FetchOptions head;
    head.headOnly = true;
    auto r =
        fetch(requestFor(server().url(s, "f", "size=100000"), c.first), head, nullptr, connections);
    EXPECT_EQ(r.end, FetchResult::End::headOnly);
    EXPECT_TRUE(r.body.empty());
    r = fetch(requestFor(server().url(s, "f", "size=100000")), bodyUpTo(1 << 20), nullptr,
              connections);
    EXPECT_EQ(r.body, FaultServer::expectedContent(1, 0, 100000));
    EXPECT_EQ(server().settledStats(s)["total_connections"], c.connections);
  }
}

// Fetches of one group run side by side, at most 8 to a host; a callback may add more.
TEST(HttpFetch, GroupRunsSideBySideWithinAHostLimit) {
  auto s = FaultServer::uniqueScenario();
  FetchGroup group(nullptr, nullptr);
  int done = 0;
  std::function<void(int)> add = [&](int left) {
    group.add(requestFor(server().url(s, "f", "size=10&ttfb=0.3")), bodyUpTo(100),
              [&, left](FetchGroup::Outcome o) {
                EXPECT_TRUE(o.result && o.result->body == FaultServer::expectedContent(1, 0, 10));
                ++done;
                if (left > 0) add(left - 1);
              });
  };
  for (int i = 0; i < 12; ++i) add(i == 0 ? 2 : 0);
  group.run();
  EXPECT_EQ(done, 14);
  const int64_t most = server().settledStats(s)["max_in_flight"];
  EXPECT_LE(most, 8);
  EXPECT_GT(most, 1);
}

TEST(HttpFetch, NetworkFailures) {
  struct Case {
    const char* what;
    std::string url;
  };
  // The causes differ and so do their curl codes, so the loop asks only for some error code, a
  // text, and neither the time-out nor the cancel flag.
  const Case cases[] = {
      {"not HTTP", server().url(FaultServer::uniqueScenario(), "f", "garbage")},
      {"closed before the head",
       server().url(FaultServer::uniqueScenario(), "f", "drop_before_headers")},
      {"body cut short",
       server().url(FaultServer::uniqueScenario(), "f", "size=100000&drop_after=5000")},
      {"nobody listening", "http://127.0.0.1:1/f"},
  };
  for (auto& c : cases) {
    NetError e = netErrorOf([&] { fetch(requestFor(c.url), bodyUpTo(1 << 20), nullptr); });
    EXPECT_NE(e.code, CURLE_OK) << c.what;
    EXPECT_FALSE(e.text.empty()) << c.what;
    EXPECT_FALSE(e.isTimeout || e.isCancelled) << c.what;
  }
}

TEST(HttpFetch, NeverReadsALocalFile) {
  auto s = FaultServer::uniqueScenario();
  try {
    fetch(requestFor("file:///etc/passwd"), bodyUpTo(1 << 20), nullptr);
    ADD_FAILURE() << "file URL fetched";
  } catch (const PlatformError& e) {
    ASSERT_NE(e.netError(), nullptr);
    EXPECT_EQ(e.netError()->code, CURLE_UNSUPPORTED_PROTOCOL);
  }
  // Stays empty if the fetch throws. Either outcome will do, the unfollowed 302 or a network
  // error, as long as no content of a local file comes back.
  std::string body;
  try {
    auto r =
        fetch(requestFor(server().url(s, "f", "redirect_scheme=file")), bodyUpTo(1 << 20), nullptr);
    EXPECT_EQ(r.head.status, 302);
    body = r.body;
  } catch (const PlatformError& e) {
    EXPECT_NE(e.netError(), nullptr) << e.description();
  }
  EXPECT_EQ(body.find("root:"), std::string::npos);
}

TEST(HttpFetch, CredentialsStayWithTheirHost) {
  auto& srv = server();
  auto target = FaultServer::uniqueScenario();
  auto s = FaultServer::uniqueScenario();
  // The same server under another loopback address: for the client this is a different host,
  // although the port is unchanged.
  std::string to = "127.0.0.2:" + std::to_string(srv.port()) + "/s/" + target + "/x";
  Log::level = LogLevel::debug;
  testing::internal::CaptureStderr();
  auto r = fetch(requestFor(srv.url(s, "f", "redirect_to=" + to),
                            {{"Cookie", "sid=secret"}, {"Authorization", "Bearer secret"}}),
                 bodyUpTo(1 << 21), nullptr);
  std::string debugLines = testing::internal::GetCapturedStderr();
  // Capture and log level are put back before the first check, so a failing assertion cannot leave
  // them changed for later tests.
  Log::level = LogLevel::info;
  // The header name must be in the log with its value replaced. Without this check, a log with no
  // header lines at all would pass the next one.
  EXPECT_NE(debugLines.find("Cookie: <redacted>"), std::string::npos) << debugLines;
  EXPECT_EQ(debugLines.find("secret"), std::string::npos) << debugLines;
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.head.effectiveURL, "http://" + to);
  json first = server().settledLog(s), second = server().settledLog(target);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(FaultServer::headerValues(first[0], "Cookie"), std::vector<std::string>{"sid=secret"});
  // rfind with position 0 is a starts-with test. It proves that the second request really arrived
  // at the other address, so the missing headers below mean something.
  EXPECT_EQ(second[0].at("local").get<std::string>().rfind("127.0.0.2:", 0), 0u);
  EXPECT_TRUE(FaultServer::headerValues(second[0], "Cookie").empty());
  EXPECT_TRUE(FaultServer::headerValues(second[0], "Authorization").empty());
}

TEST(HttpFetch, Https) {
  auto& tls = FaultServer::tlsInstance();
  auto s = FaultServer::uniqueScenario();
  auto req = requestFor(tls.httpsUrl(s, "f", "size=5000&seed=9"));
  // Verification stays on: without the test CA the server is refused.
  NetError e = netErrorOf([&] { fetch(req, bodyUpTo(1 << 20), nullptr); });
  EXPECT_EQ(e.code, CURLE_PEER_FAILED_VERIFICATION);

  // The call names no request, so the CA file also applies to later fetches; the last line of the
  // test sets it again.
  setCAFileForTesting(tls.caFile());
  auto r = fetch(req, bodyUpTo(1 << 20), nullptr);
  EXPECT_EQ(r.body, FaultServer::expectedContent(9, 0, 5000));

  // A request with credentials over https is never redirected to plain http.
  auto plain = FaultServer::uniqueScenario();
  // The target has the port of the TLS server but is reached over plain http; the log count at the
  // end shows that this port answers both.
  std::string to = "127.0.0.1:" + std::to_string(tls.port()) + "/s/" + plain + "/x";
  auto redirecting = tls.httpsUrl(s, "f", "redirect_scheme=http&redirect_to=" + to);
  auto withCookie = requestFor(redirecting, {{"Cookie", "sid=secret"}});
  // Both a returned 302 and a network error are accepted. What decides is the empty log of the
  // target scenario below.
  try {
    auto head = fetch(withCookie, bodyUpTo(1 << 20), nullptr);
    EXPECT_EQ(head.head.status, 302);
  } catch (const PlatformError& err) {
    EXPECT_NE(err.netError(), nullptr) << err.description();
  }
  EXPECT_TRUE(tls.settledLog(plain).empty());
  // Without credentials the same redirect is followed.
  r = fetch(requestFor(redirecting), bodyUpTo(1 << 21), nullptr);
  EXPECT_EQ(r.head.status, 200);
  // The same redirect now reaches the target, so the empty log before was due to the cookie and
  // not to a broken redirect.
  EXPECT_EQ(tls.settledLog(plain).size(), 1u);
  setCAFileForTesting("");
}

}  // namespace
}  // namespace zelto::http
