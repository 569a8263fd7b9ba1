/*
 * Turns a neutral GET request into a configured curl easy handle, and the header lines curl
 * delivers into one final reply head. makeEasy filters the request's headers and returns an Easy
 * that owns the handle, the header list and the error buffer for the whole transfer. HeaderParser
 * then judges each redirect itself, so its limit and scheme rule must stay equal to the redirect
 * options makeEasy gives curl. The CA path is process-wide state behind a mutex, read while a
 * handle is built, so a change reaches only handles built later.
 */
#include "platform/Http.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/Ascii.hpp"
#include "base/Log.hpp"
#include "base/Utf8.hpp"

namespace zelto::http {

namespace {

constexpr long kTotalLimitSeconds = 604800;  // 7 days

// The result is a view into the argument. CR and LF are in the set because curl hands over header
// lines with their line ending.
std::string_view trimSpaces(std::string_view s) {
  return ascii::trim(s, " \t\r\n");
}

// Decides two things at once: which values describe redacts and which requests httpsOnlyRedirects
// confines to https. A name added here changes both.
bool isCredential(std::string_view name) {
  return ascii::iequals(name, "Cookie") || ascii::iequals(name, "Authorization") ||
         ascii::iequals(name, "Proxy-Authorization");
}

// A header name fit for a log line even when it is not a valid name.
std::string printable(std::string_view s) {
  // The backslash is escaped too, so a literal "\x" in the input cannot be mistaken for an escaped
  // byte.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      ascii::appendHex(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::mutex& caMutex() {
  // A function-local static is built on first use, under the language's own guard, so no
  // initialisation order between source files matters.
  static std::mutex m;
  return m;
}
std::string& caFile() {
  static std::string path;
  return path;
}

}  // namespace

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        ascii::isAlnum(static_cast<char>(c)) ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void Request::set(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (ascii::iequals(h.name, name)) {
      // Only the value changes; the name keeps the spelling it was first stored with.
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

void Request::remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return ascii::iequals(h.name, name); });
}

const std::string* Request::find(std::string_view name) const {
  for (auto& h : headers) {
    if (ascii::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool Request::httpsOnlyRedirects() const {
  // A request that starts on http is not confined, with or without credentials. makeEasy and
  // HeaderParser both ask this function, which keeps curl's rule and the parser's the same.
  if (url.scheme() != "https") return false;
  return std::any_of(headers.begin(), headers.end(),
                     [](const Header& h) { return isCredential(h.name); });
}

std::string describe(const Request& request) {
  std::string out = "GET " + request.url.text();
  for (auto& h : request.headers) {
    out += "\n  " + printable(h.name) + ": " +
           (isCredential(h.name) ? std::string("<redacted>") : printable(h.value));
  }
  return out;
}

void globalInit() {
  // The initialiser of a static runs once even when several threads arrive together; the others
  // wait until it is done.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

long idleTimeoutMs(double seconds) {
  // NaN needs its own test, since it compares false with everything and would otherwise reach
  // llround.
  if (std::isnan(seconds) || seconds <= 0) return 5000;
  // Compared before multiplying, so infinity never gets to llround.
  if (seconds >= static_cast<double>(kTotalLimitSeconds)) return kTotalLimitSeconds * 1000;
  // 1.5 gives 1500. 0.0004 rounds to 0 and is raised to 1, because curl reads a connect time-out
  // of 0 as its own default.
  return std::max(1L, static_cast<long>(std::llround(seconds * 1000.0)));
}

Easy::~Easy() {
  // The handle goes first: its options point at the header list, which curl does not copy.
  if (handle_) curl_easy_cleanup(handle_);
  if (headers_) curl_slist_free_all(headers_);
}

std::string Easy::errorText(CURLcode code) const {
  // makeEasy empties this buffer, so a reused handle does not report the message of an earlier
  // transfer. A message of nothing but line ends falls through to the generic text.
  if (error_[0] != '\0') {
    std::string text(error_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return text;
  }
  return curl_easy_strerror(code);
}

NetError timeoutError() {
  return NetError{CURLE_OPERATION_TIMEDOUT, true, false, "The request timed out."};
}

NetError cancelledError() {
  return NetError{CURLE_ABORTED_BY_CALLBACK, false, true, "cancelled"};
}

NetError netError(CURLcode code, const std::string& text) {
  // The first flag marks a time-out and follows from the code. The second marks a cancel and is
  // set by cancelledError alone, so CURLE_ABORTED_BY_CALLBACK passed in here does not count as
  // one.
  return NetError{code, code == CURLE_OPERATION_TIMEDOUT, false, text};
}

NetError replyError(CURLcode code, const Easy& easy, bool headComplete) {
  // Once the head is complete the same codes no longer point at the headers, and curl's own text
  // is used. CURLE_TOO_LARGE exists from curl 8.6.0 on, hence the version test.
  bool tooLarge = code == CURLE_OUT_OF_MEMORY;
#if LIBCURL_VERSION_NUM >= 0x080600
  tooLarge = tooLarge || code == CURLE_TOO_LARGE;
#endif
  if (tooLarge && !headComplete) {
    return NetError{code, false, false, "The server's reply headers were too large"};
  }
  return netError(code, easy.errorText(code));
}

// `reuse` is taken by value: whichever step throws, the old handle is destroyed and the caller
// cannot go on using it.
std::unique_ptr<Easy> makeEasy(const Request& request, std::unique_ptr<Easy> reuse) {
  // A file:// URL must never read a local file, whatever curl was built with. (The engine
  // refuses other schemes with its own error before it gets here.)
  if (!request.url.isHTTP()) {
    throw PlatformError(
        netError(CURLE_UNSUPPORTED_PROTOCOL, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)));
  }
  globalInit();

  std::unique_ptr<Easy> easy;
  if (reuse && reuse->handle_) {
    easy = std::move(reuse);
    // Reset comes before the free, because until then the handle's options still point at the old
    // list.
    curl_easy_reset(easy->handle_);
    if (easy->headers_) curl_slist_free_all(easy->headers_);
    easy->headers_ = nullptr;
  } else {
    // Plain new, since the constructor is private and open to this friend but not to
    // std::make_unique.
    easy.reset(new Easy());
    easy->handle_ = curl_easy_init();
    if (!easy->handle_) {
      throw PlatformError(netError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    }
  }
  easy->error_[0] = '\0';

  for (auto& h : request.headers) {
    if (!isValidHeaderName(h.name) || !isValidHeaderValue(h.value)) {
      Log::warn(
          [&] { return "request header dropped (not a valid header): " + printable(h.name); });
      continue;
    }
    // Decoding would break byte offsets; the layer always asks for identity below.
    if (ascii::iequals(h.name, "Accept-Encoding")) continue;
    // A value of spaces alone counts as empty and takes the "Name;" form below.
    std::string_view value = trimSpaces(h.value);
    // "Name:" with no value would remove one of curl's own headers; "Name;" sends it empty.
    std::string line = value.empty() ? h.name + ";" : h.name + ": " + std::string(value);
    // curl copies the line. On failure it returns null and leaves the list intact, so the result
    // is held in `next` until checked; headers_ still owns the old list and ~Easy frees it.
    curl_slist* next = curl_slist_append(easy->headers_, line.c_str());
    if (!next) {
      throw PlatformError(netError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    }
    easy->headers_ = next;
  }
  {
    // Added after the loop has skipped the request's own Accept-Encoding, so exactly one such line
    // is sent.
    curl_slist* next = curl_slist_append(easy->headers_, "Accept-Encoding: identity");
    if (!next) {
      throw PlatformError(netError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    }
    easy->headers_ = next;
  }

  std::string ca;
  {
    // The path is copied out so that the lock is not held while curl is configured.
    std::lock_guard lock(caMutex());
    ca = caFile();
  }

  CURL* h = easy->handle_;
  CURLcode rc = CURLE_OK;
  // The first failure sticks and later options are skipped; rc is checked once at the end.
  // curl_easy_setopt is variadic, so a number must already have the type curl expects: write 1L,
  // not 1. curl copies string options, which is why temporaries will do, but not the error buffer
  // or the header list, which therefore live in Easy.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, easy->error_);
  set(CURLOPT_URL, request.url.text().c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, easy->headers_);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, maxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, request.httpsOnlyRedirects() ? "https" : "http,https");
  // Off: curl then drops Cookie and Authorization on a redirect to another host.
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  // A proxy's CONNECT reply would otherwise look like the server's final head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, idleTimeoutMs(request));
  // The request time-out is an idle one, kept by the loops; this is only the outer bound.
  set(CURLOPT_TIMEOUT, 604800L);
  if (!ca.empty()) set(CURLOPT_CAINFO, ca.c_str());
  if (rc != CURLE_OK) throw PlatformError(netError(rc, easy->errorText(rc)));

  Log::debug([&] { return describe(request); });
  return easy;
}

MultiPtr makeMulti() {
  globalInit();
  MultiPtr multi(curl_multi_init());
  if (!multi) {
    throw PlatformError(netError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  return multi;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // After a bad byte the scan moves on by one only, so valid text right behind it is still read
    // as UTF-8.
    if (auto cp = utf8::decodeAt(s, i)) {
      out.append(s.substr(i, cp->length));
      i += cp->length;
    } else {
      // A byte that starts no sequence reads as Latin-1.
      utf8::append(out, static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

std::optional<int64_t> parseDate(std::string_view text) {
  // curl_getdate needs a terminated string, which a view does not promise.
  std::string copy(trimSpaces(text));
  if (copy.empty()) return std::nullopt;
  time_t t = curl_getdate(copy.c_str(), nullptr);
  // -1 is curl's failure value, so the second before the epoch also reads as none.
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

const std::string* ResponseHead::find(std::string_view name) const {
  for (auto& h : headers) {
    if (ascii::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::string> ResponseHead::value(std::string_view name) const {
  if (auto* v = find(name)) return *v;
  return std::nullopt;
}

std::optional<std::string> ResponseHead::mimeType() const {
  auto* v = find("Content-Type");
  if (!v) return std::nullopt;
  std::string_view s(*v);
  // Without a ";" find gives npos and the whole value stays. "Text/HTML; charset=utf-8" becomes
  // "text/html".
  s = s.substr(0, s.find(';'));
  s = trimSpaces(s);
  if (s.empty()) return std::nullopt;
  return ascii::lower(s);
}

int64_t ResponseHead::expectedContentLength() const {
  // A chunked reply has no length known in advance, so Content-Length is not even looked at.
  if (auto* te = find("Transfer-Encoding")) {
    if (ascii::lower(*te).find("chunked") != std::string::npos) return -1;
  }
  auto* v = find("Content-Length");
  if (!v) return -1;
  std::string_view s = trimSpaces(*v);
  if (s.empty()) return -1;
  // from_chars would accept a minus sign and stop quietly at other characters; this loop turns
  // away "-5" and "12, 12" alike.
  for (char c : s) {
    if (!ascii::isDigit(c)) return -1;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Reached with digits only, so this catches overflow: 9223372036854775808 gives -1.
  if (ec != std::errc() || end != s.data() + s.size()) return -1;
  return n;
}

HeaderParser::HeaderParser(const Request& request)
    : requestURL_(request.url.text()), httpsOnly_(request.httpsOnlyRedirects()) {}

std::string HeaderParser::effectiveURL(CURL* easy) const {
  const char* effective = nullptr;
  if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective && *effective) {
    // Copied into a string, because the pointer belongs to the easy handle.
    return effective;
  }
  return requestURL_;
}

bool HeaderParser::feed(CURL* easy, std::string_view line) {
  if (done_) return false;
  if (line.starts_with("HTTP/")) {
    // Each status line discards what came before, so nothing of a 1xx or a followed redirect leaks
    // into the final head. redirects_ is kept, as it counts over the whole request.
    head_ = ResponseHead{};
    sawHead_ = true;
    // "HTTP/1.1 206 Partial Content"
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "206 Partial Content" is cut to "206". If the code does not read as a number the status
      // stays 0, and the blank line below does not end such a head.
      std::string_view code = trimSpaces(line.substr(sp + 1)).substr(0, 3);
      long status = 0;
      auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec == std::errc() && p == code.data() + code.size()) head_.status = status;
    }
    return false;
  }
  if (!sawHead_) return false;
  if (trimSpaces(line).empty()) {
    if (head_.status < 200) return false;  // 1xx: the real head follows
    if (willFollow(easy)) {
      ++redirects_;
      return false;
    }
    head_.refusedRedirect = refusedRedirect(easy);
    head_.effectiveURL = effectiveURL(easy);
    done_ = true;
    return true;
  }
  // front() is valid here because an empty line was dealt with above, as was one of spaces only.
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    std::string& v = head_.headers.back().value;
    std::string_view more = trimSpaces(line);
    if (!more.empty()) v += (v.empty() ? "" : " ") + toValidUtf8(more);
    return false;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // Split at the first colon, so "X: a:b" has the value "a:b".
  head_.headers.push_back({toValidUtf8(trimSpaces(line.substr(0, colon))),
                           toValidUtf8(trimSpaces(line.substr(colon + 1)))});
  return false;
}

bool HeaderParser::willFollow(CURL* easy) const {
  return isRedirect() && !refusedRedirect(easy);
}

bool HeaderParser::isRedirect() const {
  if (head_.status < 300 || head_.status > 399) return false;
  auto* location = head_.find("Location");
  // Without a usable Location a 3xx such as 304 is a final reply like any other.
  return location && !location->empty();
}

std::optional<std::string> HeaderParser::refusedRedirect(CURL* easy) const {
  if (!isRedirect()) return std::nullopt;
  // redirects_ counts those already followed, so sixteen are followed and the seventeenth becomes
  // the final head with this reason.
  if (redirects_ >= maxRedirects) {
    return "more than " + std::to_string(maxRedirects) + " redirects";
  }
  auto* location = head_.find("Location");
  std::string base = effectiveURL(easy);
  CURLU* u = curl_url();
  if (!u) return "the new address is not valid";
  // Starts out refused; only an address that resolves to an allowed scheme clears it, so a failure
  // in any curl step below refuses the redirect.
  std::optional<std::string> refused = "the new address is not valid";
  char* scheme = nullptr;
  // Setting Location on a handle that already holds the current URL resolves a relative address:
  // "/b" keeps the base's scheme. CURLU_NON_SUPPORT_SCHEME lets foreign schemes parse, so that the
  // refusal can name them.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location->c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    std::string s = ascii::lower(scheme);
    if (s == "https" || (s == "http" && !httpsOnly_)) {
      refused.reset();
    } else if (s == "http") {
      refused = "a request with credentials may not leave https";
    } else {
      refused = printable(s) + ":// is not an http or https address";
    }
  }
  // scheme is still null when a step failed; curl_free accepts that.
  curl_free(scheme);
  curl_url_cleanup(u);
  return refused;
}

void setCAFileForTesting(std::string path) {
  std::lock_guard lock(caMutex());
  caFile() = std::move(path);
}

}  // namespace zelto::http
