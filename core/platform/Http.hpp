// The HTTP layer on libcurl: one neutral request type, the one function that turns a request
// into a configured easy handle, and the reply-head parser shared by every request.
//
// Using it from a multi loop of your own (the segmented engine):
//   http::globalInit();                       // before your first curl_multi_init
//   auto multi = http::makeMulti();           // HTTP/1.1, no multiplexing: one TCP per request
//   auto easy = http::makeEasy(request);      // or makeEasy(request, std::move(oldEasy))
//   http::HeaderParser parser(request);       // one per request
//   Set only callbacks and CURLOPT_PRIVATE on easy->handle() yourself:
//   CURLOPT_HEADERFUNCTION -> parser.feed(easy, line); it returns true exactly once, at the
//     blank line that ends the final head (after any redirects curl follows). parser.head()
//     is then the reply: status, headers, effective URL, MIME type, expected length. Return 0
//     from the callback to refuse the reply (curl ends it with CURLE_WRITE_ERROR).
//   CURLOPT_WRITEFUNCTION -> body bytes; they only ever follow the final head.
//   Keep `easy` alive until the handle has been removed from the multi handle;
//   easy->errorText(code) gives the text of a failed transfer. Never remove or clean up a
//   handle inside a curl callback.
//   Idle time-out: curl only enforces the connect phase; the loop ends a handle that has seen
//   no header line or body chunk for idleTimeoutMs(request) with timeoutError().
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.hpp"
#include "platform/Errors.hpp"

namespace zelto::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// An HTTP token (RFC 9110): the only names that may go on the wire.
bool isValidHeaderName(std::string_view name);
// CR, LF or NUL would inject header lines.
bool isValidHeaderValue(std::string_view value);

// One GET request, independent of curl.
struct Request {
  Url url;
  // In order; names unique without regard to case.
  std::vector<Header> headers;
  // Idle time-out in seconds: connect, then no data for that long.
  double timeout = 60;

  // Replaces the value of a header of the same name (keeping its place) or appends one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::string* find(std::string_view name) const;
  // Requests that carry credentials to an https URL may be redirected to https only.
  bool httpsOnlyRedirects() const;
};

// The request as a debug line; credential values are shown as "<redacted>".
std::string describe(const Request& request);

// curl_global_init once per process; makeEasy and makeMulti call it themselves.
void globalInit();

// requestTimeout as milliseconds: at most 7 days (the clamp allows +infinity).
long idleTimeoutMs(double seconds);
inline long idleTimeoutMs(const Request& r) {
  return idleTimeoutMs(r.timeout);
}

// The easy handle of one request with what must outlive its transfer.
class Easy {
 public:
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy();
  CURL* handle() const { return handle_; }
  // curl's own message of the last transfer, else the generic text of the code.
  std::string errorText(CURLcode code) const;

 private:
  friend std::unique_ptr<Easy> makeEasy(const Request&, std::unique_ptr<Easy>);
  Easy() = default;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// The one builder of easy handles: every option of every request is set here (callers set only
// callbacks and CURLOPT_PRIVATE). `reuse`, when given, is reset and configured again, which
// keeps its DNS and connection caches. Throws PlatformError: a NetError (unsupported protocol)
// for a URL that is not http or https, or when curl refuses an option. Headers that could not go on
// the wire safely are dropped with a warn line naming them.
std::unique_ptr<Easy> makeEasy(const Request& request, std::unique_ptr<Easy> reuse = {});

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
// A multi handle on which every request has its own HTTP/1.1 connection.
MultiPtr makeMulti();

// The error of a request that was idle for longer than its time-out.
NetError timeoutError();
// The error of a request stopped by its download's cancel token.
NetError cancelledError();
// A failed transfer as the layer's error.
NetError netError(CURLcode code, const std::string& text);
// The error of a request that curl ended with code; headComplete: its final head had arrived.
// curl refuses a reply head past its size limit as out of memory: said as what it is.
NetError replyError(CURLcode code, const Easy& easy, bool headComplete);

// Header values become valid UTF-8 once, here: bytes that are not UTF-8 read as Latin-1.
std::string toValidUtf8(std::string_view bytes);

// An HTTP date (IMF-fixdate or one of the two obsolete forms) as seconds since the Unix epoch;
// none when it does not read.
std::optional<int64_t> parseDate(std::string_view text);

// The final reply head of a request.
struct ResponseHead {
  long status = 0;
  std::vector<Header> headers;  // in arrival order, values valid UTF-8
  std::string effectiveURL;     // after redirects
  // A redirect that is not followed, and why (a scheme other than http and https, too many).
  std::optional<std::string> refusedRedirect;

  // The first header of that name, without regard to case.
  const std::string* find(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  // Content-Type up to ";", trimmed, lower-cased; none when empty or absent.
  std::optional<std::string> mimeType() const;
  // Content-Length as a valid decimal; -1 when absent, invalid or chunked.
  int64_t expectedContentLength() const;
};

// Collects curl's header lines for one request, starting over at each status line.
class HeaderParser {
 public:
  explicit HeaderParser(const Request& request);
  // One line as CURLOPT_HEADERFUNCTION delivers it. True exactly once: at the blank line that
  // ends a final head (status >= 200 and not a redirect curl will follow). Lines after it
  // (trailers) are ignored.
  bool feed(CURL* easy, std::string_view line);
  bool done() const { return done_; }
  // Whether any status line arrived.
  bool sawHead() const { return sawHead_; }
  const ResponseHead& head() const { return head_; }
  ResponseHead& head() { return head_; }

 private:
  bool willFollow(CURL* easy) const;
  // A 3xx with a Location (the rest are plain statuses).
  bool isRedirect() const;
  std::optional<std::string> refusedRedirect(CURL* easy) const;
  std::string effectiveURL(CURL* easy) const;
  std::string requestURL_;
  bool httpsOnly_ = false;
  int redirects_ = 0;
  bool done_ = false;
  bool sawHead_ = false;
  ResponseHead head_;
};

inline constexpr long maxRedirects = 16;

// Test-only: the CA bundle that HTTPS requests trust ("" restores curl's default).
void setCAFileForTesting(std::string path);

}  // namespace zelto::http
