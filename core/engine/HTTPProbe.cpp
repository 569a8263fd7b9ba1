/*
 * Builds requests and does the arithmetic around them without touching the network: which headers
 * may go to which host, what a Content-Range says, and which byte windows represent a file. Text
 * that does not parse gives nullopt rather than an exception. Windows over bytes already on disk
 * are first placed as if for one whole file, then mapped back to their real offsets.
 */
#include "engine/HTTPProbe.hpp"

#include <algorithm>
#include <charconv>

#include "base/Ascii.hpp"
#include "base/Log.hpp"

namespace zelto::HTTPProbe {

namespace {

// Optional sign, then digits only, no overflow.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    // from_chars reads a minus sign itself, so without this check "+-5" would come out as -5.
    if (!ascii::isDigit(c)) return std::nullopt;
  }
  // Parse with the sign so that INT64_MIN still fits.
  std::string text = (negative ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The first piece of `s` split at `sep` with empty pieces left out.
std::optional<std::string_view> firstPiece(std::string_view s, char sep) {
  size_t i = 0;
  while (i < s.size() && s[i] == sep) ++i;
  // Nothing but separators gives nullopt, while text without a separator comes back whole.
  if (i == s.size()) return std::nullopt;
  size_t j = s.find(sep, i);
  return s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
}

bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host();
}

}  // namespace

std::map<std::string, std::string> checkedHeaders(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : headers) {
    if (http::isValidHeaderName(name) && http::isValidHeaderValue(value)) {
      out.emplace(name, value);
      continue;
    }
    Log::warn([&] {
      std::string shown;
      // Bytes outside printable ASCII become "?", so a bad name cannot break the log line.
      for (unsigned char c : name) shown += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
      return "request header dropped (not a valid header): " + shown;
    });
  }
  return out;
}

http::Request request(const Url& url, const DownloadOptions& options, const Url& downloadURL) {
  if (!url.isHTTP()) throw TransferError(DownloadError::notHTTP());
  http::Request r;
  r.url = url;
  r.timeout = options.requestTimeout;
  // An empty downloadURL counts as the requested URL itself, so the credentials go along.
  bool credentials = downloadURL.empty() || sameOrigin(url, downloadURL);
  for (auto& [name, value] : checkedHeaders(options.headers)) {
    if (!credentials && (ascii::iequals(name, "Cookie") || ascii::iequals(name, "Authorization"))) {
      continue;
    }
    r.set(name, value);
  }
  // Runs after the item's headers, so that a User-Agent of its own wins.
  if (!r.find("User-Agent") && http::isValidHeaderValue(options.userAgent)) {
    r.set("User-Agent", options.userAgent);
  }
  // Ranges and sizes must count the file's own bytes, not those of a compressed form.
  r.set("Accept-Encoding", "identity");
  return r;
}

http::Request request(const Url& url, const DownloadOptions& options) {
  return request(url, options, url);
}

std::optional<int64_t> contentRangeTotal(std::string_view header) {
  size_t slash = header.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parseInt64(ascii::trim(header.substr(slash + 1)));
}

std::optional<int64_t> contentRangeStart(std::string_view header) {
  std::string_view s = ascii::trim(header);
  // Unit and range: one split at the first space after the unit; spaces beyond it stay.
  size_t space = s.find(' ');
  if (space == std::string_view::npos || space + 1 >= s.size()) return std::nullopt;
  auto range = firstPiece(s.substr(space + 1), '/');
  if (!range) return std::nullopt;
  auto start = firstPiece(*range, '-');
  if (!start) return std::nullopt;
  return parseInt64(*start);
}

std::vector<Window> sampleRanges(int64_t total) {
  constexpr int64_t window = 16384;
  if (total < 1) return {};
  // Up to 49152 bytes one window covers everything. A total of 100000 gives 0-16383, 50000-66383
  // and 83616-99999. Just above the limit the last two windows overlap, so their lengths may add
  // up to more than the distinct bytes.
  if (total <= 3 * window) return {{0, total - 1}};
  int64_t mid = total / 2;
  return {{0, window - 1}, {mid, mid + window - 1}, {total - window, total - 1}};
}

std::vector<Window> sampleWrittenRanges(std::vector<Window> written) {
  // An inverted range would subtract from the total below.
  std::erase_if(written, [](const Window& w) { return w.last < w.first; });
  std::sort(written.begin(), written.end(),
            [](const Window& a, const Window& b) { return a.first < b.first; });
  int64_t total = 0;
  // The ranges must not overlap, or shared bytes would be counted twice.
  for (const Window& w : written) total += w.last - w.first + 1;
  std::vector<Window> out;
  for (const Window& v : sampleRanges(total)) {
    // v is in the written bytes counted from 0; walk the ranges to find where it lies.
    int64_t skipped = 0;
    for (const Window& w : written) {
      const int64_t length = w.last - w.first + 1;
      const int64_t from = std::max(v.first, skipped);
      const int64_t to = std::min(v.last, skipped + length - 1);
      // Written ranges 0-9 and 100-109 count as 20 bytes, so the window is 0-19. In the second
      // range skipped is 10 and from to to is 10-19, which maps back to 100-109.
      if (from <= to) out.push_back({w.first + from - skipped, w.first + to - skipped});
      skipped += length;
      if (skipped > v.last) break;
    }
  }
  return out;
}

}  // namespace zelto::HTTPProbe
