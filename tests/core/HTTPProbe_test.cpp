/*
 * Checks how HTTPProbe turns a download's options into a request, how it reads a Content-Range
 * text, and which byte windows it samples from a file of a given size. The request tests set
 * headers on DownloadOptions, pass them to HTTPProbe::request and inspect the result. The others
 * run tables of inputs and expected results, including empty, malformed and overflowing ones. No
 * state is carried from one test to the next.
 */
#include "HTTPProbe.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// Dereferences the parse result without checking it, so the text has to be a valid URL.
Url url(const char* text) {
  return *Url::parse(text);
}

std::vector<http::Header> headersOf(const http::Request& r) {
  return r.headers;
}

TEST(HTTPProbeRequest, UserAgentAcceptEncodingAndItemHeaders) {
  DownloadOptions o;
  o.requestTimeout = 12.5;
  o.headers = {{"accept-encoding", "gzip"}, {"Range", "bytes=9-"}, {"X-Item", "1"}};
  auto r = HTTPProbe::request(url("http://127.0.0.1/f"), o);
  EXPECT_EQ(r.url.text(), "http://127.0.0.1/f");
  EXPECT_EQ(r.timeout, 12.5);
  // The item's "gzip" gives way to "identity" but keeps its own spelling of the name, and ends up
  // behind the item's other headers. Range passes through unchanged.
  EXPECT_EQ(headersOf(r), (std::vector<http::Header>{{"Range", "bytes=9-"},
                                                     {"X-Item", "1"},
                                                     {"accept-encoding", "identity"},
                                                     {"User-Agent", "Zelto/1.0 (Linux)"}}));

  o.headers = {{"user-agent", "Mine/2"}};
  r = HTTPProbe::request(url("http://127.0.0.1/f"), o);
  // An item's own user agent wins whatever its letter case, and no default is added beside it.
  EXPECT_EQ(headersOf(r),
            (std::vector<http::Header>{{"user-agent", "Mine/2"}, {"Accept-Encoding", "identity"}}));
}

TEST(HTTPProbeRequest, InvalidItemHeadersAreDroppedAndNamedWithoutTheirValue) {
  DownloadOptions o;
  // The last value is given its length, 7, because a plain C string would end at the null inside
  // it.
  o.headers = {{"X-Good", "fine"},
               {"X-Evil", "a\r\nX-Injected: 1"},
               {"Bad Name", "v"},
               {"X-Nul", std::string("se\0cret", 7)}};
  // Capturing has to begin before the request is built, since the warnings are written during that
  // call.
  testing::internal::CaptureStderr();
  auto r = HTTPProbe::request(url("http://127.0.0.1/f"), o);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(r.find("X-Good"), nullptr);
  EXPECT_EQ(r.find("X-Evil"), nullptr);
  EXPECT_EQ(r.find("X-Injected"), nullptr);
  EXPECT_EQ(r.find("X-Nul"), nullptr);
  EXPECT_EQ(r.headers.size(), 3u);  // X-Good, User-Agent, Accept-Encoding
  for (const char* name : {"X-Evil", "Bad Name", "X-Nul"}) {
    EXPECT_NE(log.find(std::string("[WRN] request header dropped (not a valid header): ") + name),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("Injected"), std::string::npos) << log;
  // "cret" is the part of the value behind the null, so this also catches a log that prints beyond
  // it.
  EXPECT_EQ(log.find("cret"), std::string::npos) << log;
}

TEST(HTTPProbeRequest, CredentialsGoOnlyToTheDownloadsSchemeAndHost) {
  DownloadOptions o;
  o.headers = {{"Cookie", "sid=1"}, {"authorization", "Basic eDp5"}, {"X-Other", "kept"}};
  struct Case {
    const char* target;
    const char* download;
    bool credentials;
  };
  // Scheme and host must both match, in either direction of http and https. The host ignores
  // letter case, and the port does not count: A.Example:8443 still gets the credentials of
  // a.example.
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
    // The item spells this header in lower case, so the lookup has to ignore case too.
    EXPECT_EQ(r.find("Authorization") != nullptr, c.credentials) << c.target;
    EXPECT_NE(r.find("X-Other"), nullptr) << c.target;
  }
}

TEST(HTTPProbeContentRange, Total) {
  struct Case {
    const char* text;
    std::optional<int64_t> total;
  };
  // The total is whatever follows the last slash, so "a/b/42" gives 42. Spaces and tabs around it
  // are trimmed, but a line break is not. One above INT64_MAX gives no value instead of wrapping
  // round.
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

TEST(HTTPProbeSampleRanges, Windows) {
  using W = HTTPProbe::Window;
  struct Case {
    int64_t total;
    std::vector<W> windows;
  };
  // Windows hold 16384 bytes and both ends are inclusive. Up to 49152, which is 3 * 16384, one
  // window covers the whole file. At 49153 there are three: the middle starts at 49153 / 2 = 24576
  // and the last at 49153 - 16384 = 32769, so they overlap.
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

}  // namespace
}  // namespace zelto
