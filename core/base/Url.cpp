/*
 * Takes an absolute URL apart once, in parse, and keeps the pieces still percent-encoded; the
 * accessors decode them on each call. Delimiters are therefore looked for before decoding, so an
 * escaped "&" stays inside its query value; only the last path component is split after decoding.
 * The accessors use the lenient decoder, which cannot fail, while filePath uses the strict one and
 * may give nothing. The input text is kept unchanged beside the pieces.
 */
#include "base/Url.hpp"

#include <algorithm>
#include <charconv>

#include "base/Ascii.hpp"

namespace zelto {

namespace {
bool isSchemeChar(char c) {
  return ascii::isAlnum(c) || c == '+' || c == '-' || c == '.';
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the "%": for "%4", i + 2 equals the size, so decoding
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = ascii::hexValue(s[i + 1]);
      int lo = ascii::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percentDecodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A cut-off or non-hexadecimal escape falls through to the plain copy. Only its "%" is copied,
    // and the next character is looked at afresh: "%%41" gives "%A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = ascii::hexValue(s[i + 1]);
      int lo = ascii::hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string percentEncodePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (ascii::isAlnum(static_cast<char>(c)) || c == '/' || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". "%" itself is escaped too, so
      // decoding gives back the same path.
      out.push_back('%');
      ascii::appendHex(out, c, ascii::HexCase::upper);
    }
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || !ascii::isAlpha(text[0])) return std::nullopt;
  for (unsigned char c : text) {
    // Raw white space or control bytes are not part of a URL.
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = 0;
  while (colon < text.size() && isSchemeChar(text[colon])) ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;

  Url u;
  u.text_ = std::string(text);
  u.scheme_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The order matters: a fragment may contain "?" and a query may contain "/", so each is cut off
  // before the next delimiter is searched for. The fragment survives only in text_.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t qmark = rest.find('?');
  if (qmark != std::string_view::npos) {
    u.query_ = std::string(rest.substr(qmark + 1));
    rest = rest.substr(0, qmark);
  }
  if (rest.starts_with("//")) {
    u.hasAuthority_ = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // User information ends at the last "@" and is left out of host_, though text_ still has it.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 literal has colons of its own, so its port is looked for only after the "]":
    // "[::1]:8080" gives host "::1" and port "8080".
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      u.host_ = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        u.port_ = std::string(after.substr(1));
      }
    } else {
      size_t pc = authority.rfind(':');
      if (pc != std::string_view::npos) {
        u.host_ = std::string(authority.substr(0, pc));
        u.port_ = std::string(authority.substr(pc + 1));
      } else {
        u.host_ = std::string(authority);
      }
    }
    // An empty port, as in "host:", passes and port() reports none. "99999" passes as well, but
    // port() gives none for it because it exceeds 65535.
    for (char c : u.port_) {
      if (!ascii::isDigit(c)) return std::nullopt;
    }
    if (u.port_.size() > 5) return std::nullopt;
  }
  u.path_ = std::string(rest);
  return u;
}

Url Url::fromFilePath(const std::filesystem::path& path) {
  auto u = parse("file://" + percentEncodePath(path.string()));
  return u ? *u : Url();
}

std::string Url::scheme() const {
  return ascii::lower(scheme_);
}
std::string Url::host() const {
  return ascii::lower(percentDecodeLenient(host_));
}

std::optional<int> Url::port() const {
  if (port_.empty()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), v);
  if (ec != std::errc() || p != port_.data() + port_.size() || v > 65535) return std::nullopt;
  return v;
}

std::string Url::path() const {
  return percentDecodeLenient(path_);
}

// Empty pieces are skipped, and "a=" has an empty value where "a" has none: "a=1&&b" gives a with
// "1" and b without a value. A "+" stays a plus sign.
std::vector<Url::QueryItem> Url::queryItems() const {
  std::vector<QueryItem> items;
  if (!query_ || query_->empty()) return items;
  std::string_view q = *query_;
  while (true) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    if (!piece.empty()) {
      QueryItem item;
      size_t eq = piece.find('=');
      item.name = percentDecodeLenient(piece.substr(0, eq));
      if (eq != std::string_view::npos) item.value = percentDecodeLenient(piece.substr(eq + 1));
      items.push_back(std::move(item));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return items;
}

std::string Url::lastPathComponent() const {
  std::string p = path();
  if (p.empty()) return "";
  // Trailing slashes are ignored: "/a/b/" gives "b".
  size_t end = p.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  p.resize(end + 1);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Url::pathExtension() const {
  std::string last = lastPathComponent();
  size_t dot = last.rfind('.');
  // A leading or a final dot starts no extension, so ".profile" and "name." have none.
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot + 1);
}

bool Url::isHTTP() const {
  std::string s = scheme();
  return (s == "http" || s == "https") && hasAuthority_ && !host_.empty();
}

std::optional<std::filesystem::path> Url::filePath() const {
  if (!isFile()) return std::nullopt;
  // Decoded strictly, so that a broken escape gives no path instead of naming some other file. A
  // NUL is refused because system calls would end the path there.
  auto decoded = percentDecode(path_);
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return std::nullopt;
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*decoded);
}

}  // namespace zelto
