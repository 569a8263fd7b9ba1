/*
 * Checks how the probe builds its request, parses Content-Range, picks sample windows and reads a
 * server's answer. The first tests call HTTPProbe's static functions directly with tables of
 * inputs. The HTTPProbeLive tests send real requests to one shared FaultServer, whose behaviour is
 * chosen per request by the knobs in the query string. Each live test takes its own scenario
 * names, so the request log it reads back holds only its own requests. Failures arrive as a thrown
 * TransferError, which downloadErrorOf turns into a comparable DownloadError.
 */
#include "engine/HTTPProbe.hpp"

// test-labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DelayedCancel.hpp"
#include "FaultServer.hpp"

namespace zelto {
namespace {

// The parse result is dereferenced unchecked, so the text must be a URL that parses. The scheme
// need not be http: the file and ftp cases also pass through here.
Url url(const char* text) {
  return *Url::parse(text);
}

// Comparing the whole vector checks order, spelling of names and the absence of extra headers,
// which lookups by name would miss.
std::vector<http::Header> headersOf(const http::Request& r) {
  return r.headers;
}

// The item's Accept-Encoding loses its value but keeps its spelling, and it moves behind the
// item's other headers. Range passes through here unchanged; the live wire test shows that a probe
// then sends its own.
TEST(HTTPProbeRequest, UserAgentAcceptEncodingAndItemHeaders) {
  DownloadOptions o;
  o.requestTimeout = 12.5;
  o.headers = {{"accept-encoding", "gzip"}, {"Range", "bytes=9-"}, {"X-Item", "1"}};
  auto r = HTTPProbe::request(url("http://127.0.0.1/f"), o);
  EXPECT_EQ(r.url.text(), "http://127.0.0.1/f");
  EXPECT_EQ(r.timeout, 12.5);
  EXPECT_EQ(headersOf(r), (std::vector<http::Header>{{"Range", "bytes=9-"},
                                                     {"X-Item", "1"},
                                                     {"accept-encoding", "identity"},
                                                     {"User-Agent", "Zelto/1.0 (Linux)"}}));

  // An item's User-Agent wins over the default whatever its case, so only Accept-Encoding is
  // added.
  o.headers = {{"user-agent", "Mine/2"}};
  r = HTTPProbe::request(url("http://127.0.0.1/f"), o);
  EXPECT_EQ(headersOf(r),
            (std::vector<http::Header>{{"user-agent", "Mine/2"}, {"Accept-Encoding", "identity"}}));
}

TEST(HTTPProbeRequest, InvalidItemHeadersAreDroppedAndNamedWithoutTheirValue) {
  DownloadOptions o;
  // Each bad entry breaks a different rule: CR LF in a value would start a second header line, a
  // space is not allowed in a name, and NUL is not allowed in a value. The explicit length 7 keeps
  // the bytes after the NUL, which a plain C string would lose.
  o.headers = {{"X-Good", "fine"},
               {"X-Evil", "a\r\nX-Injected: 1"},
               {"Bad Name", "v"},
               {"X-Nul", std::string("se\0cret", 7)}};
  testing::internal::CaptureStderr();
  auto r = HTTPProbe::request(url("http://127.0.0.1/f"), o);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(r.find("X-Good"), nullptr);
  EXPECT_EQ(r.find("X-Evil"), nullptr);
  EXPECT_EQ(r.find("X-Injected"), nullptr);
  EXPECT_EQ(r.find("X-Nul"), nullptr);
  EXPECT_EQ(r.headers.size(), 3u);  // X-Good, User-Agent, Accept-Encoding
  // The log has to name each dropped header so that a user can find it in the item's settings.
  for (const char* name : {"X-Evil", "Bad Name", "X-Nul"}) {
    EXPECT_NE(log.find(std::string("[WRN] request header dropped (not a valid header): ") + name),
              std::string::npos)
        << log;
  }
  // These two fragments occur only in header values, so finding either would mean that a value had
  // leaked into the log. The second one lies behind the NUL and also catches a value printed in
  // part.
  EXPECT_EQ(log.find("Injected"), std::string::npos) << log;
  EXPECT_EQ(log.find("cret"), std::string::npos) << log;
}

// A header such as X-Other goes to every target; Cookie and Authorization go only where scheme and
// host both match the download's.
TEST(HTTPProbeRequest, CredentialsGoOnlyToTheDownloadsSchemeAndHost) {
  DownloadOptions o;
  o.headers = {{"Cookie", "sid=1"}, {"authorization", "Basic eDp5"}, {"X-Other", "kept"}};
  struct Case {
    const char* target;
    const char* download;
    bool credentials;
  };
  // Host case and port do not matter: A.Example:8443 still matches a.example. A change of scheme
  // withholds credentials in both directions, also from http up to https, and two loopback
  // addresses count as two hosts.
  const Case cases[] = {
      {"https://a.example/f", "https://a.example/g", true},
      {"https://A.Example:8443/f", "https://a.example/g", true},
      {"https://b.example/f", "https://a.example/g", false},
      {"http://a.example/f", "https://a.example/g", false},
      {"https://a.example/f", "http://a.example/g", false},
      {"http://127.0.0.2:8080/f", "http://127.0.0.1:8080/f", false},
  };
  for (auto& c : cases) {
    auto r = HTTPProbe::request(url(c.target), o, url(c.download));
    EXPECT_EQ(r.find("Cookie") != nullptr, c.credentials) << c.target;
    // The item spells this name in lower case, so the lookup has to ignore case for the matching
    // rows to pass.
    EXPECT_EQ(r.find("Authorization") != nullptr, c.credentials) << c.target;
    EXPECT_NE(r.find("X-Other"), nullptr) << c.target;
  }
}

// The total is what follows the last slash, as a/b/42 shows, and the unit before it is not
// checked. Spaces and tabs around the number are trimmed but a newline is not, and the rest must
// be one whole decimal number that fits int64_t.
TEST(HTTPProbeContentRange, Total) {
  struct Case {
    const char* text;
    // An empty optional means unknown and differs from 0, which is the known size of an empty
    // file.
    std::optional<int64_t> total;
  };
  const Case cases[] = {
      {"bytes 0-0/1234", 1234},
      {"bytes 0-99/ 1000", 1000},
      {"bytes 0-99/\t1000 \t", 1000},
      {"bytes */0", 0},
      {"bytes 0-0/*", std::nullopt},
      {"1000", std::nullopt},
      {"bytes 0-0/", std::nullopt},
      {"bytes 0-0/  ", std::nullopt},
      {"bytes 0-0/+77", 77},
      {"bytes 0-0/-5", -5},  // the parser keeps it; the probe treats it as no size
      {"bytes 0-0/1e3", std::nullopt},
      {"bytes 0-0/12 34", std::nullopt},
      {"bytes 0-0/1000\n", std::nullopt},
      {"bytes 0-0/9223372036854775807", INT64_MAX},
      {"bytes 0-0/9223372036854775808", std::nullopt},
      {"a/b/42", 42},
  };
  for (auto& c : cases) EXPECT_EQ(HTTPProbe::contentRangeTotal(c.text), c.total) << c.text;
}

// Unlike the total, the start needs the bytes unit in front. The range is split at its dashes and
// the first non-empty piece must be a number, so -5-9 gives the pieces 5 and 9 and a start of 5.
TEST(HTTPProbeContentRange, Start) {
  struct Case {
    const char* text;
    std::optional<int64_t> start;
  };
  const Case cases[] = {
      {"bytes 100-199/1000", 100},
      {"  bytes 7-7/8 \t", 7},
      {"bytes */1000", std::nullopt},
      {"bytes 100-199/*", 100},
      {"100-199/1000", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes 0-0/1", 0},
      {"bytes -5-9/10", 5},  // empty pieces are left out
      {"bytes x-9/10", std::nullopt},
      {"bytes 9223372036854775808-1/2", std::nullopt},
      {"bytes  100-199/1000", std::nullopt},  // the range keeps the second space
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(HTTPProbe::contentRangeStart(c.text), c.start) << c.text;
}

// Windows are 16384 bytes long with both ends inclusive. Up to three windows' worth, 49152 bytes,
// the whole file is one window; above that there is one at the start, one from total / 2 and one
// that ends at the last byte.
TEST(HTTPProbeSampleRanges, Windows) {
  using W = HTTPProbe::Window;
  struct Case {
    int64_t total;
    std::vector<W> windows;
  };
  // At 49153 the middle window starts at 49153 / 2 = 24576 and the last at 49153 - 16384 = 32769,
  // so they overlap; windows may share bytes but not run past the end. The INT64_MAX row shows
  // that the arithmetic does not overflow.
  const Case cases[] = {
      {-1, {}},
      {0, {}},
      {1, {{0, 0}}},
      {49152, {{0, 49151}}},
      {49153, {{0, 16383}, {24576, 40959}, {32769, 49152}}},
      {1 << 20, {{0, 16383}, {524288, 540671}, {1032192, 1048575}}},
      {INT64_MAX,
       {{0, 16383}, {INT64_MAX / 2, INT64_MAX / 2 + 16383}, {INT64_MAX - 16384, INT64_MAX - 1}}},
  };
  for (auto& c : cases) EXPECT_EQ(HTTPProbe::sampleRanges(c.total), c.windows) << c.total;
}

// The windows of the written bytes, as if they were one file, cut at the gaps between ranges.
TEST(HTTPProbeSampleRanges, OverWrittenRanges) {
  using W = HTTPProbe::Window;
  struct Case {
    const char* what;
    // Both ends are inclusive, so {10, 9} is a range of no bytes.
    std::vector<W> written;
    std::vector<W> windows;
  };
  // In the last row 30010 + 29980 = 59990 bytes are written. The middle window starts at byte
  // 29995 of them: 15 bytes are left in the first range, and the other 16369 run from 100000 to
  // 116368. The last starts at 59990 - 16384 = 43606, which is 13596 bytes into the second range.
  const Case cases[] = {
      {"nothing written", {{10, 9}}, {}},
      {"short: all of it", {{100, 199}, {1000, 1099}}, {{100, 199}, {1000, 1099}}},
      {"in any order", {{1000, 1099}, {100, 199}}, {{100, 199}, {1000, 1099}}},
      {"one long range", {{0, (1 << 20) - 1}}, {{0, 16383}, {524288, 540671}, {1032192, 1048575}}},
      // 40,000 + 40,000 bytes: the middle window starts at byte 40,000 of them, the second's
      // first; the last ends with the second range.
      {"two ranges",
       {{0, 39999}, {500000, 539999}},
       {{0, 16383}, {500000, 516383}, {523616, 539999}}},
      {"a window across the gap is cut in two",
       {{0, 30009}, {100000, 129979}},
       {{0, 16383}, {29995, 30009}, {100000, 116368}, {113596, 129979}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTTPProbe::sampleWrittenRanges(c.written), c.windows) << c.what;
  }
}

// --- The probe against the test server -------------------------------------------------------

using nlohmann::json;
using test::FaultServer;

FaultServer& server() {
  return FaultServer::instance();
}

// Tests that need another limit or extra headers start from this and change the copy.
DownloadOptions quickOptions() {
  DownloadOptions o;
  o.requestTimeout = 10;
  return o;
}

// The session's second field, the download's URL, stays empty here. The probed URL then counts as
// the download itself, so its credentials are sent, as the cookie test relies on.
RemoteInfo probeURL(const std::string& u, const DownloadOptions& o = quickOptions(),
                    std::shared_ptr<CancelToken> cancel = nullptr) {
  return HTTPProbe::probe(url(u.c_str()), HTTPProbe::Session{std::move(cancel), {}, nullptr}, o);
}

// Returns nothing when f does not throw, so comparing the result with an expected error also fails
// if the error never came. A TransferError of another kind is recorded as a test failure, and
// other exceptions pass through.
std::optional<DownloadError> downloadErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TransferError& e) {
    if (auto* d = e.downloadError()) return *d;
    ADD_FAILURE() << "not a DownloadError: " << e.description();
    return std::nullopt;
  }
  return std::nullopt;
}

// Ranges count as accepted only when the answer also gives a usable total. A 206 without one is
// still a success, with the size unknown, while a 416 that states a total of 0 describes an empty
// file and is no error.
TEST(HTTPProbeLive, StatusTable) {
  struct Case {
    const char* what;
    const char* knobs;
    std::optional<int64_t> total;
    bool ranges;
    // When set, the probe must throw badStatus with this code, and total and ranges are not looked
    // at.
    std::optional<int64_t> badStatus;
  };
  const Case cases[] = {
      {"206 with a total", "size=1234", 1234, true, {}},
      {"206 with an asterisk total", "size=1234&range=star_total", {}, false, {}},
      {"206 without Content-Range", "size=1234&range=no_content_range", {}, false, {}},
      {"206 with a negative total", "size=1234&range=bad_total&total=-5", {}, false, {}},
      {"206 with a garbage total", "size=1234&range=bad_total&total=12x", {}, false, {}},
      {"200 with a length", "size=5000&range=ignore", 5000, false, {}},
      {"200 without a length", "size=5000&range=ignore&len=none", {}, false, {}},
      {"200 chunked", "size=5000&range=ignore&len=chunked", {}, false, {}},
      {"416 of an empty file", "size=0", 0, true, {}},
      {"416 without Content-Range", "size=1234&range=416_bare", {}, false, 416},
      {"404", "status=404", {}, false, 404},
      {"503", "status=503", {}, false, 503},
      {"3xx without a Location", "status=302", {}, false, 302},
  };
  for (auto& c : cases) {
    auto u = server().url(FaultServer::uniqueScenario(), "f.bin", c.knobs);
    if (c.badStatus) {
      auto e = downloadErrorOf([&] { probeURL(u); });
      // Asserted, not just expected, because the next line dereferences the optional.
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(*e, DownloadError::badStatus(*c.badStatus)) << c.what;
      continue;
    }
    RemoteInfo info = probeURL(u);
    EXPECT_EQ(info.totalSize, c.total) << c.what;
    EXPECT_EQ(info.acceptsRanges, c.ranges) << c.what;
  }
}

// The knobs are URL-encoded: + stands for a space and %22 for a quote. The content type comes back
// in lower case without its parameters, and the ETag keeps its quotes.
TEST(HTTPProbeLive, FillsValidatorsTypeAndName) {
  auto s = FaultServer::uniqueScenario();
  auto u =
      server().url(s, "dir/file.iso",
                   "etag=%22v1%22&lm=Tue,+01+Jan+2019+00:00:00+GMT&ctype=Text/HTML;+charset=x");
  RemoteInfo info = probeURL(u);
  EXPECT_EQ(info.originalURL.text(), u);
  EXPECT_EQ(info.finalURL.text(), u);
  EXPECT_EQ(info.etag, "\"v1\"");
  EXPECT_EQ(info.lastModified, "Tue, 01 Jan 2019 00:00:00 GMT");
  EXPECT_EQ(info.contentType, "text/html");
  EXPECT_EQ(info.suggestedFilename, "file.iso");

  // Only strong validators tell one version of a file from another.
  struct Case {
    const char* knobs;
    bool etag;
    bool lastModified;
  };
  // A weak ETag (W/) is dropped, and so is a Last-Modified that is the current time, lies in the
  // future or is not a date. Each row spoils one validator and expects the other to survive, so
  // the two are judged separately.
  const Case cases[] = {
      {"etag=W/%22w%22", false, true},
      {"lm_now", true, false},
      {"lm=Tue,+01+Jan+2999+00:00:00+GMT", true, false},
      {"lm=yesterday", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    info = probeURL(server().url(s, "x.bin", c.knobs));
    EXPECT_EQ(info.etag.has_value(), c.etag);
    EXPECT_EQ(info.lastModified.has_value(), c.lastModified);
  }

  // With both validators switched off the fields stay empty. The name in Content-Disposition wins
  // over x.bin from the URL.
  info =
      probeURL(server().url(s, "x.bin", "no_etag&no_lm&cd=attachment;+filename=%22report.pdf%22"));
  EXPECT_EQ(info.etag, std::nullopt);
  EXPECT_EQ(info.lastModified, std::nullopt);
  EXPECT_EQ(info.suggestedFilename, "report.pdf");
}

// The request asks for one byte, but this server answers with the full 1 GiB body. The size must
// come from the response head, and the transfer must end without reading the body.
TEST(HTTPProbeLive, AbandonsTheBodyOfAServerThatIgnoresRanges) {
  auto s = FaultServer::uniqueScenario();
  RemoteInfo info = probeURL(server().url(s, "huge.bin", "size=1073741824&range=ignore"));
  EXPECT_EQ(info.totalSize, int64_t{1} << 30);
  EXPECT_FALSE(info.acceptsRanges);
  json log = server().settledLog(s);
  // Asserted first because log[0] is read below.
  ASSERT_EQ(log.size(), 1u);
  // The server also counts what the sockets' buffers took before the close reached it: on a
  // busy machine more than a MiB, still far from the whole file.
  EXPECT_LT(log[0].at("body_bytes").get<int64_t>(), 16 << 20);
}

TEST(HTTPProbeLive, RequestHeadersOnTheWire) {
  auto s = FaultServer::uniqueScenario();
  // The item tries to override two headers the probe depends on. Comparing whole lists of values
  // proves that each went out once, with the probe's value, and not twice.
  DownloadOptions o = quickOptions();
  o.headers = {{"Accept-Encoding", "gzip"},
               {"range", "bytes=5-9"},
               {"X-Evil", "x\r\nX-Injected: 1"},
               {"X-Item", "kept"}};
  testing::internal::CaptureStderr();
  probeURL(server().url(s, "f"), o);
  std::string stderrText = testing::internal::GetCapturedStderr();
  // The second probe runs after the capture has ended, so stderrText covers the first one only.
  o.headers = {{"User-Agent", "Mine/1"}};
  probeURL(server().url(s, "f"), o);

  json log = server().settledLog(s);
  ASSERT_EQ(log.size(), 2u);
  for (auto& e : log) {
    EXPECT_EQ(FaultServer::headerValues(e, "Accept-Encoding"),
              std::vector<std::string>{"identity"});
    EXPECT_EQ(FaultServer::headerValues(e, "Range"), std::vector<std::string>{"bytes=0-0"});
    EXPECT_TRUE(FaultServer::headerValues(e, "X-Evil").empty());
    EXPECT_TRUE(FaultServer::headerValues(e, "X-Injected").empty());
  }
  EXPECT_EQ(FaultServer::headerValues(log[0], "User-Agent"),
            std::vector<std::string>{"Zelto/1.0 (Linux)"});
  EXPECT_EQ(FaultServer::headerValues(log[0], "X-Item"), std::vector<std::string>{"kept"});
  EXPECT_EQ(FaultServer::headerValues(log[1], "User-Agent"), std::vector<std::string>{"Mine/1"});
  EXPECT_NE(stderrText.find("[WRN] request header dropped (not a valid header): X-Evil"),
            std::string::npos)
      << stderrText;
  EXPECT_EQ(stderrText.find("Injected"), std::string::npos) << stderrText;
}

TEST(HTTPProbeLive, Redirects) {
  auto s = FaultServer::uniqueScenario();
  // The redirect leads to a second scenario with another file name, so a result taken from the
  // first URL would be noticed.
  auto target = FaultServer::uniqueScenario();
  std::string to =
      "127.0.0.1:" + std::to_string(server().port()) + "/s/" + target + "/final-name.bin";
  auto u = server().url(s, "first-name.bin", "redirect_to=" + to);
  RemoteInfo info = probeURL(u);
  EXPECT_EQ(info.originalURL.text(), u);
  EXPECT_EQ(info.finalURL.text(), "http://" + to);
  EXPECT_EQ(info.suggestedFilename, "final-name.bin");
  EXPECT_TRUE(info.acceptsRanges);

  // The count in the URL falls with each relative hop, so redirect=0 in the final URL shows that
  // all three were followed.
  auto chain = server().url(s, "chain.bin", "redirect=3&relative");
  info = probeURL(chain);
  EXPECT_NE(info.finalURL.text(), chain);
  EXPECT_NE(info.finalURL.text().find("redirect=0"), std::string::npos) << info.finalURL.text();
  EXPECT_EQ(info.totalSize, 1048576);

  auto e = downloadErrorOf([&] { probeURL(server().url(s, "loop.bin", "redirect_loop")); });
  // A loop ends by the limit on hops, and it is reported as a refused redirect, not as a bad
  // status.
  EXPECT_EQ(e, DownloadError::redirectRefused("more than 16 redirects"));
}

TEST(HTTPProbeLive, OnlyHttpAndHttps) {
  auto e = downloadErrorOf([] { probeURL("file:///etc/passwd"); });
  EXPECT_EQ(e, DownloadError::notHTTP());
  e = downloadErrorOf([] { probeURL("ftp://127.0.0.1/f"); });
  EXPECT_EQ(e, DownloadError::notHTTP());
}

// downloadErrorOf does not fit here: a time-out is a TransferError that carries a net error, which
// that helper would record as a failure.
TEST(HTTPProbeLive, NetworkErrorsPassUnchanged) {
  DownloadOptions o = quickOptions();
  o.requestTimeout = 1;
  try {
    probeURL(server().url(FaultServer::uniqueScenario(), "f", "ttfb=30"), o);
    ADD_FAILURE() << "no time-out";
  } catch (const TransferError& e) {
    ASSERT_NE(e.netError(), nullptr) << e.description();
    EXPECT_TRUE(e.netError()->isTimeout);
  }
}

TEST(HTTPProbeLive, CancelDuringADelayedProbe) {
  auto s = FaultServer::uniqueScenario();
  auto token = CancelToken::make();
  // Set up before the probe, because the probe blocks this thread. Waiting for held>=1 ties the
  // cancel to a request that has reached the server, not to a guessed delay. It is declared after
  // s and token, so it is destroyed before them.
  test::DelayedCancel cancel(token, [&] { server().waitFor(s, "held>=1"); });
  auto e =
      downloadErrorOf([&] { probeURL(server().url(s, "f", "hold_head"), quickOptions(), token); });
  EXPECT_EQ(e, DownloadError::cancelled());
  // The server still held the head: the cancel ended the wait.
  EXPECT_TRUE(FaultServer::leftDuringHold(server().settledLog(s).at(0)));
}

TEST(HTTPProbeLive, CookieReachesThePrimaryHostOnly) {
  auto s = FaultServer::uniqueScenario();
  auto target = FaultServer::uniqueScenario();
  DownloadOptions o = quickOptions();
  o.headers = {{"Cookie", "sid=secret"}, {"Authorization", "Bearer secret"}};
  std::string to = "127.0.0.2:" + std::to_string(server().port()) + "/s/" + target + "/f";
  auto primary = server().url(s, "f", "redirect_to=" + to);
  probeURL(primary, o);
  // A mirror on another host, probed for this download.
  auto mirror = server().url(target, "m", "", "127.0.0.2");
  // The primary's URL is passed as the session's download, so the mirror is compared with it and
  // not with itself.
  HTTPProbe::probe(url(mirror.c_str()), HTTPProbe::Session{nullptr, url(primary.c_str()), nullptr},
                   o);

  json first = server().settledLog(s), other = server().settledLog(target);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(FaultServer::headerValues(first[0], "Cookie"), std::vector<std::string>{"sid=secret"});
  // One request from the redirect and one from the mirror probe. Without this check the loop below
  // would pass on an empty log.
  ASSERT_EQ(other.size(), 2u);
  for (auto& e : other) {
    // rfind with position 0 is a starts-with test; it confirms that the request really came in on
    // the other address.
    EXPECT_EQ(e.at("local").get<std::string>().rfind("127.0.0.2:", 0), 0u);
    EXPECT_TRUE(FaultServer::headerValues(e, "Cookie").empty());
    EXPECT_TRUE(FaultServer::headerValues(e, "Authorization").empty());
  }
}

}  // namespace
}  // namespace zelto
