#include "manager/LinkParser.hpp"

#include <unicode/uchar.h>

#include <string>
#include <unordered_set>

#include "base/Ascii.hpp"
#include "base/Utf8.hpp"

namespace zelto::LinkParser {

namespace {

// A hand-written scanner: libstdc++'s std::regex recurses per character and overflows the stack
// on a long magnet link.

bool isWhiteSpace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool endsMagnet(char32_t c) {
  return isWhiteSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>';
}

bool endsHTTP(char32_t c) {
  if (isWhiteSpace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '}':
    case '|':
      return true;
    default:
      return false;
  }
}

// Whether the ASCII word stands at i, without regard to case.
bool matchesAt(std::string_view s, size_t i, std::string_view word) {
  return ascii::iequals(s.substr(i, word.size()), word);
}

// Position and prefix length of the next "http://" or "https://" at or after i.
std::pair<size_t, size_t> findHTTP(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (ascii::toLower(s[i]) != 'h') continue;
    if (matchesAt(s, i, "http://")) return {i, 7};
    if (matchesAt(s, i, "https://")) return {i, 8};
  }
  return {std::string_view::npos, 0};
}

size_t findMagnet(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (ascii::toLower(s[i]) == 'm' && matchesAt(s, i, "magnet:?")) return i;
  }
  return std::string_view::npos;
}

// A letter or digit just before i means "http" is the tail of a word, not a link.
bool gluedToWord(std::string_view s, size_t i) {
  if (i == 0) return false;
  size_t lead = i - 1;
  while (lead > 0 && i - lead < 4 && utf8::isTrail(s[lead])) --lead;
  auto d = utf8::decodeAt(s, lead);
  if (!d || lead + d->length != i) return false;
  if (d->value < 0x80) {
    char c = static_cast<char>(d->value);
    return ascii::isAlnum(c);
  }
  return u_isalnum(static_cast<UChar32>(d->value)) != 0;
}

struct Span {
  size_t start, end;
};

// Extends from i while no terminator comes; reports whether every byte was valid UTF-8.
template <typename Ends>
size_t extend(std::string_view s, size_t i, Ends ends, bool& valid) {
  valid = true;
  while (i < s.size()) {
    auto d = utf8::decodeAt(s, i);
    if (!d) {
      valid = false;
      ++i;
      continue;
    }
    if (ends(d->value)) break;
    i += d->length;
  }
  return i;
}

// Drops sentence punctuation after a link, and a closing bracket the link did not open.
size_t trimTrailing(std::string_view s, size_t start, size_t end, size_t prefix) {
  long parens = 0, brackets = 0;
  for (size_t k = start; k < end; ++k) {
    char c = s[k];
    parens += c == '(' ? 1 : c == ')' ? -1 : 0;
    brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
  }
  while (end > start + prefix) {
    char c = s[end - 1];
    if (c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '\'' ||
        c == '"') {
      --end;
    } else if (c == ')' && parens < 0) {
      ++parens, --end;
    } else if (c == ']' && brackets < 0) {
      ++brackets, --end;
    } else {
      break;
    }
  }
  return end;
}

}  // namespace

std::vector<Url> extract(std::string_view text) {
  std::vector<Url> result;
  std::unordered_set<std::string> taken;
  auto take = [&](Url url) {
    if (taken.insert(url.text()).second) result.push_back(std::move(url));
  };

  std::vector<Span> magnets;
  for (size_t i = findMagnet(text, 0); i != std::string_view::npos; i = findMagnet(text, i)) {
    constexpr size_t prefix = 8;  // "magnet:?"
    bool valid;
    size_t end = extend(text, i + prefix, endsMagnet, valid);
    // "(see magnet:?…)." is as common as with http links.
    end = trimTrailing(text, i, end, prefix);
    if (end == i + prefix) {
      i = end;
      continue;
    }
    magnets.push_back({i, end});
    if (valid) {
      if (auto url = Url::parse(text.substr(i, end - i))) take(std::move(*url));
    }
    i = end;
  }

  // An http link inside a magnet link (a tracker) belongs to the magnet link.
  size_t m = 0;
  size_t i = 0;
  while (true) {
    auto [at, prefix] = findHTTP(text, i);
    if (at == std::string_view::npos) break;
    while (m < magnets.size() && magnets[m].end <= at) ++m;
    if (m < magnets.size() && magnets[m].start <= at) {
      i = magnets[m].end;
      continue;
    }
    if (gluedToWord(text, at)) {
      i = at + 1;
      continue;
    }
    bool valid;
    size_t end = extend(text, at + prefix, endsHTTP, valid);
    i = end;
    if (!valid) continue;
    size_t trimmed = trimTrailing(text, at, end, prefix);
    auto url = Url::parse(text.substr(at, trimmed - at));
    if (!url || !url->hasAuthority() || url->host().empty()) continue;
    take(std::move(*url));
  }
  return result;
}

}  // namespace zelto::LinkParser
