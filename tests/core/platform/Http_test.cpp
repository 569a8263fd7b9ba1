/*
 * Checks the HTTP layer from request to reply. Pure functions are tested first: header editing and
 * validation, redaction, timeouts. Then makeEasy turns a Request into a curl handle, and transfers
 * against FaultServer show what reaches the wire. HeaderParser is fed header lines by hand, with
 * no transfer, and the ResponseHead it builds is read afterwards. Most tests are tables of cases
 * run in one loop, so a failing row prints its input or label where one is streamed.
 */
#include "platform/Http.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "FaultServer.hpp"

namespace zelto::http {
namespace {

// The result is dereferenced with no check, so the text passed in must be one that Url::parse
// accepts.
Url url(const char* text) {
  return *Url::parse(text);
}

Request requestFor(const char* u, std::vector<Header> headers = {}) {
  Request r;
  r.url = url(u);
  r.headers = std::move(headers);
  return r;
}

// Four calls leave two headers, because a name that matches in another case is updated in place.
// The first spelling stays: "x-one" changes the value of "X-One" to "one" but neither its name nor
// its position.
TEST(HttpRequest, SetReplacesWithoutRegardToCaseAndKeepsOrder) {
  Request r = requestFor("http://h/");
  r.set("X-One", "1");
  r.set("Range", "bytes=5-9");
  r.set("x-one", "one");
  r.set("RANGE", "bytes=0-0");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (Header{"X-One", "one"}));
  EXPECT_EQ(r.headers[1], (Header{"Range", "bytes=0-0"}));
  ASSERT_NE(r.find("range"), nullptr);
  r.remove("x-ONE");
  EXPECT_EQ(r.find("X-One"), nullptr);
  EXPECT_EQ(r.headers.size(), 1u);
}

TEST(HttpRequest, HeaderNamesAndValuesThatCouldInjectLinesAreInvalid) {
  struct Case {
    std::string name;
    // A std::string, not a char pointer, so that a case can carry a NUL byte in the middle, as the
    // three-byte "a\0b" does.
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"X-Custom_1.a~!#$%&'*+^`|", "anything: at all", true},
      {"Cookie", "", true},
      {"", "v", false},
      {"X Space", "v", false},
      {"X:Colon", "v", false},
      {"X-Evil\r\nX-Injected", "1", false},
      {"Caf\xc3\xa9", "v", false},
      {"X-Value", "a\r\nX-Evil: 1", false},
      {"X-Value", "a\nb", false},
      {"X-Value", std::string("a\0b", 3), false},
      {"X-Value", "tab\tand \xc3\xa9 are fine", true},
  };
  for (auto& c : cases) {
    // Both checks are joined, so each invalid row spoils just one half and keeps the other valid.
    // Bytes above ASCII are refused in a name yet accepted in a value, and an empty value is fine
    // while an empty name is not.
    EXPECT_EQ(isValidHeaderName(c.name) && isValidHeaderValue(c.value), c.valid)
        << c.name << " / " << c.value;
  }
}

// Two conditions must hold together: an https URL and a Cookie or Authorization header. The rows
// vary the case of scheme and header names, then drop one condition at a time.
TEST(HttpRequest, CredentialsRestrictRedirectsOnlyOverHttps) {
  EXPECT_TRUE(requestFor("https://h/", {{"cookie", "a=1"}}).httpsOnlyRedirects());
  EXPECT_TRUE(requestFor("HTTPS://h/", {{"Authorization", "Basic x"}}).httpsOnlyRedirects());
  EXPECT_FALSE(requestFor("https://h/", {{"X-Other", "1"}}).httpsOnlyRedirects());
  EXPECT_FALSE(requestFor("http://h/", {{"Cookie", "a=1"}}).httpsOnlyRedirects());
}

TEST(HttpRequest, DescribeRedactsCredentials) {
  auto text = describe(requestFor(
      "http://h/f",
      {{"Cookie", "secret1"}, {"authorization", "Bearer secret2"}, {"X-Seen", "shown"}}));
  // Both hidden values start with "secret", so this one search covers the cookie and the bearer
  // token. The names must remain, spelled as the request gave them.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Cookie: <redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("authorization: <redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Seen: shown"), std::string::npos) << text;
}

TEST(HttpRequest, IdleTimeoutIsCappedAtSevenDays) {
  EXPECT_EQ(idleTimeoutMs(5.0), 5000);
  EXPECT_EQ(idleTimeoutMs(0.25), 250);
  // Seven days are 7 * 86400 = 604800 seconds, or 604800000 ms, and the limit itself is still
  // allowed. Larger values must be cut before they become an integer, since converting an
  // out-of-range double is undefined in C++.
  EXPECT_EQ(idleTimeoutMs(604800.0), 604800000L);
  EXPECT_EQ(idleTimeoutMs(1e300), 604800000L);
  EXPECT_EQ(idleTimeoutMs(std::numeric_limits<double>::infinity()), 604800000L);
  // NaN compares false with every number, so a plain comparison against the cap can miss it. Just
  // a positive result is required, not a particular one.
  EXPECT_GT(idleTimeoutMs(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(HttpMakeEasy, RefusesEverySchemeButHttpAndHttps) {
  for (const char* u : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                        "magnet:?xt=urn:btih:abc"}) {
    try {
      makeEasy(requestFor(u));
      // Reached only when makeEasy did not throw. ADD_FAILURE records that and lets the loop go on
      // to the remaining schemes.
      ADD_FAILURE() << u;
    } catch (const PlatformError& e) {
      ASSERT_NE(e.netError(), nullptr) << u;
      EXPECT_EQ(e.netError()->code, CURLE_UNSUPPORTED_PROTOCOL) << u;
    }
  }
  // The counterpart to the refusals: an https URL gives a handle. No transfer is run on it here.
  EXPECT_NE(makeEasy(requestFor("https://127.0.0.1/")), nullptr);
}

size_t discard(char*, size_t size, size_t count, void*) {
  // curl takes any other count than the one it offered as a write error and ends the transfer, so
  // the full size must be returned.
  return size * count;
}

CURLcode perform(Easy& easy) {
  // Without a write function curl would print the body to standard output.
  curl_easy_setopt(easy.handle(), CURLOPT_WRITEFUNCTION, discard);
  return curl_easy_perform(easy.handle());
}

// A recycled handle carries nothing of its earlier request onto the wire.
TEST(HttpMakeEasy, RecyclesAHandle) {
  auto& server = test::FaultServer::instance();
  const std::string s = test::FaultServer::uniqueScenario();
  auto first = makeEasy(requestFor(server.url(s, "a", "size=100").c_str(),
                                   {{"X-A", "1"}, {"Cookie", "c=1"}, {"Range", "bytes=0-9"}}));
  ASSERT_EQ(perform(*first), CURLE_OK);
  // The finished handle is moved in and comes back configured for a second request that has no
  // headers of its own. Anything custom seen in its log entry must therefore stem from the first
  // one.
  auto second = makeEasy(requestFor(server.url(s, "b", "size=100").c_str()), std::move(first));
  ASSERT_EQ(perform(*second), CURLE_OK);

  nlohmann::json log = server.settledLog(s);
  ASSERT_EQ(log.size(), 2u);
  // Shows that the first request really sent its header; otherwise its absence from the second
  // would prove nothing.
  EXPECT_EQ(test::FaultServer::headerValues(log[0], "X-A"), std::vector<std::string>{"1"});
  EXPECT_EQ(log[1].at("path"), "/s/" + s + "/b");
  for (const char* name : {"X-A", "Cookie", "Range"}) {
    EXPECT_TRUE(test::FaultServer::headerValues(log[1], name).empty()) << name;
  }
  // A Range header left over from the first request could turn this into a 206.
  EXPECT_EQ(log[1].at("status"), 200);
}

// Valid UTF-8 passes unchanged, while a byte that cannot be read as UTF-8 becomes the code point
// of the same number. For example 0xE9 is U+00E9, which is encoded as C3 A9.
TEST(HttpUtf8, InvalidBytesReadAsLatin1) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf\xc3\xa9"},
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                          // overlong "/"
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},              // a surrogate
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // past U+10FFFF
      {"end\xe2\x82", "end\xc3\xa2\xc2\x82"},                    // cut short
  };
  for (auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
}

// Feeds whole lines as curl hands them over; returns the index of the line that ended the final
// head, or -1.
int feedAll(HeaderParser& p, const std::vector<std::string>& lines) {
  int ended = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Cases list lines without their ending. An empty string thus becomes a bare CRLF, the blank
    // line that closes a head.
    std::string line = lines[i] + "\r\n";
    if (p.feed(nullptr, line)) {
      // Feeding goes on after the final head, so a parser that reports a second one is caught
      // here.
      EXPECT_EQ(ended, -1) << "a second final head at line " << i;
      ended = static_cast<int>(i);
    }
  }
  return ended;
}

// A head is final when curl will not go on to another response. Interim 1xx heads and redirects
// that will be followed are passed over; a redirect that is refused, or has no Location, is itself
// the answer.
TEST(HttpHeaderParser, FindsTheFinalHead) {
  struct Case {
    const char* what;
    const char* url;
    std::vector<Header> requestHeaders;
    std::vector<std::string> lines;
    int endsAt;  // -1: no final head
    long status;
  };
  // The blank line at index 2 closes the 302, which is followed, so the final head ends at index
  // 5.
  const std::vector<std::string> twoHops = {"HTTP/1.1 302 Found", "Location: /next",   "",
                                            "HTTP/1.1 200 OK",    "Content-Length: 3", ""};
  std::vector<std::string> tooMany;
  // 17 redirects of three lines each make 51 lines. The first 16 are followed, so the last head is
  // final and ends at index 50.
  for (int i = 0; i < 17; ++i) {
    tooMany.insert(tooMany.end(),
                   {"HTTP/1.1 301 Moved", "Location: http://h/" + std::to_string(i), ""});
  }
  const Case cases[] = {
      {"plain 200", "http://h/", {}, {"HTTP/1.1 200 OK", "Content-Length: 5", ""}, 2, 200},
      {"1xx first",
       "http://h/",
       {},
       {"HTTP/1.1 100 Continue", "", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-0/9",
        ""},
       4,
       206},
      {"followed redirect", "http://h/", {}, twoHops, 5, 200},
      {"redirect to file is final",
       "http://h/",
       {},
       {"HTTP/1.1 302 Found", "Location: file:///etc/passwd", ""},
       2,
       302},
      {"redirect to ftp is final",
       "http://h/",
       {},
       {"HTTP/1.1 301 Moved", "Location: ftp://h/x", ""},
       2,
       301},
      {"3xx without Location", "http://h/", {}, {"HTTP/1.1 304 Not Modified", ""}, 1, 304},
      {"scheme-relative Location",
       "https://h/",
       {},
       {"HTTP/1.1 307 Temporary", "Location: //other/x", "", "HTTP/1.1 404 Not Found", ""},
       4,
       404},
      {"credentials over https: no http redirect",
       "https://h/",
       {{"Cookie", "a=1"}},
       {"HTTP/1.1 302 Found", "Location: http://h/plain", ""},
       2,
       302},
      {"credentials over https: https redirect",
       "https://h/",
       {{"Cookie", "a=1"}},
       {"HTTP/1.1 302 Found", "Location: https://h/still", "", "HTTP/1.1 200 OK", ""},
       4,
       200},
      {"the 17th redirect is not followed",
       "http://h/",
       {},
       tooMany,
       static_cast<int>(tooMany.size()) - 1,
       301},
      {"no status line yet", "http://h/", {}, {"Content-Length: 1", ""}, -1, 0},
  };
  for (auto& c : cases) {
    Request r = requestFor(c.url, c.requestHeaders);
    HeaderParser p(r);
    EXPECT_EQ(feedAll(p, c.lines), c.endsAt) << c.what;
    EXPECT_EQ(p.done(), c.endsAt >= 0) << c.what;
    // The row without a status line never gets a final head, so its status is not compared.
    if (c.endsAt >= 0) {
      EXPECT_EQ(p.head().status, c.status) << c.what;
    }
  }
}

TEST(HttpHeaderParser, StartsOverAtEachStatusLine) {
  HeaderParser p(requestFor("http://h/"));
  feedAll(p, {"HTTP/1.1 301 Moved", "Location: /b", "ETag: \"old\"", "", "HTTP/1.1 200 OK",
              "Content-Type: text/plain", "", "X-Trailer: late"});
  // The 301's ETag and Location must be gone once the 200 line arrives, and a line that comes
  // after the final head must not be added to it.
  EXPECT_EQ(p.head().status, 200);
  EXPECT_EQ(p.head().find("ETag"), nullptr);
  EXPECT_EQ(p.head().find("Location"), nullptr);
  EXPECT_EQ(p.head().find("X-Trailer"), nullptr);
  EXPECT_EQ(p.head().effectiveURL, "http://h/");  // without a transfer: the request's URL
}

TEST(HttpHeaderParser, HeaderValues) {
  HeaderParser p(requestFor("http://h/"));
  // Covers four rules: outer blanks are trimmed, a byte that is not UTF-8 is read as Latin-1, a
  // line starting with a blank continues the previous value after one space, and an empty header
  // differs from a missing one.
  feedAll(p, {"HTTP/1.1 200 OK", "content-DISPOSITION:   attachment; filename=\"caf\xe9.txt\"  ",
              "X-Folded: first", "\t second", "X-Empty:", ""});
  auto& head = p.head();
  EXPECT_EQ(head.value("Content-Disposition"), "attachment; filename=\"caf\xc3\xa9.txt\"");
  EXPECT_EQ(head.value("x-folded"), "first second");
  EXPECT_EQ(head.value("X-Empty"), "");
  EXPECT_EQ(head.value("X-Missing"), std::nullopt);
}

// The type is trimmed, lower-cased and cut at the semicolon, and nothing left means no type. The
// length is -1 when unknown: for signs, trailing letters, values above INT64_MAX, or a chunked
// reply, which overrides Content-Length.
TEST(HttpResponseHead, MimeTypeAndExpectedLength) {
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string> mime;
    int64_t length;
  };
  const Case cases[] = {
      {{{"Content-Type", " Text/HTML ; charset=utf-8"}, {"Content-Length", "42"}}, "text/html", 42},
      {{{"Content-Type", "application/pdf"}, {"Content-Length", " 0 "}}, "application/pdf", 0},
      {{{"Content-Type", ";charset=x"}, {"Content-Length", "-5"}}, std::nullopt, -1},
      {{{"Content-Type", ""}, {"Content-Length", "12abc"}}, std::nullopt, -1},
      {{{"Content-Length", "99999999999999999999"}}, std::nullopt, -1},
      {{{"Content-Length", "9223372036854775807"}}, std::nullopt, INT64_MAX},
      {{{"Content-Length", "+7"}}, std::nullopt, -1},
      {{{"Transfer-Encoding", "Chunked"}, {"Content-Length", "10"}}, std::nullopt, -1},
      {{}, std::nullopt, -1},
  };
  for (auto& c : cases) {
    // The headers are set directly, without HeaderParser and its trimming, so the accessors have
    // to cope with the blanks in the values themselves.
    ResponseHead h;
    h.headers = c.headers;
    EXPECT_EQ(h.mimeType(), c.mime);
    EXPECT_EQ(h.expectedContentLength(), c.length);
  }
}

}  // namespace
}  // namespace zelto::http
