/*
 * Turns text from a URL or a response header into a file name that is valid UTF-8, has no path
 * separators and stays within a length budget. The two filename lookups return raw candidates,
 * possibly with slashes or control characters, so their results have to pass through sanitize
 * before they touch a path. ensureExtension comes after that, since it adds to a name that already
 * keeps the byte budget. Length cuts walk the text through forEachBoundary, so an accent or emoji
 * is not torn from its base unless it alone exceeds the limit or ICU is unavailable. The only
 * mutable state is one ICU iterator per thread.
 */
#include "engine/FileNaming.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/Ascii.hpp"
#include "base/NumberedName.hpp"
#include "base/Utf8.hpp"

namespace zelto::FileNaming {

namespace {

// A name above 200 characters keeps 190 characters of its stem plus the whole extension: 250
// letters and ".pdf" become 194 characters. A long extension is bounded only by the byte limit
// that follows.
constexpr size_t maxCharacters = 200;
constexpr size_t keptStemCharacters = 190;

// CR is excluded because CR LF counts as one character; in any other ASCII text each byte is a
// character of its own.
bool isAsciiWithoutCR(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

// A break iterator holds its text and position, so threads cannot share one. The initializer runs
// once per thread, and a failed creation is remembered as null. Because the iterator is shared
// within the thread, a visit callback must not call forEachBoundary again. The thread keeps
// ownership; callers must not delete it.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(bi) : nullptr;
  }();
  return it.get();
}

// Calls visit(boundary) for each user-perceived character boundary after 0, in order, until
// visit returns false. s must be valid UTF-8.
template <class Visit>
void forEachBoundary(std::string_view s, Visit&& visit) {
  // Fast path without ICU: "abc" visits 1, 2, 3. Empty text also lands here and visits nothing.
  if (isAsciiWithoutCR(s)) {
    for (size_t i = 1; i <= s.size(); ++i) {
      if (!visit(i)) return;
    }
    return;
  }
  icu::BreakIterator* bi = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  // Opening the text as UTF-8 makes the iterator report byte offsets into s, which callers use
  // directly as prefix lengths.
  UText* ut =
      bi ? utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status) : nullptr;
  if (ut && U_SUCCESS(status)) bi->setText(ut, status);
  if (!ut || U_FAILURE(status)) {
    // Without ICU data, count code points.
    if (ut) utext_close(ut);
    // A position is a boundary when the byte there does not continue a code point. For a two-byte
    // "é", 1 is skipped and 2 is visited. The end is tested first, so s[i] is not read past the
    // text.
    for (size_t i = 1; i <= s.size(); ++i) {
      if ((i == s.size() || !utf8::isTrail(s[i])) && !visit(i)) {
        return;
      }
    }
    return;
  }
  bi->first();
  // DONE is negative, so it must be tested before the cast to size_t.
  for (int32_t b = bi->next(); b != icu::BreakIterator::DONE; b = bi->next()) {
    if (!visit(static_cast<size_t>(b))) break;
  }
  utext_close(ut);  // the iterator's own shallow clone stays unused until the next setText
}

size_t characterCount(std::string_view s) {
  size_t n = 0;
  forEachBoundary(s, [&](size_t) {
    ++n;
    return true;
  });
  return n;
}

// Bytes of the first n characters.
size_t prefixOfCharacters(std::string_view s, size_t n) {
  size_t end = 0, seen = 0;
  // The visitor records a boundary before it counts, so without this return n == 0 would yield one
  // character. Text shorter than n characters yields its full size.
  if (n == 0) return 0;
  forEachBoundary(s, [&](size_t b) {
    end = b;
    return ++seen < n;
  });
  return end;
}

// The longest prefix of at most maxBytes that ends at a character boundary; at a code point
// boundary when even the first character is longer (hundreds of combining marks).
size_t prefixWithinBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s.size();
  size_t end = 0;
  // Boundaries ascend, so the first one past the limit ends the walk. With "aé" and 2 bytes, the
  // boundaries are 1 and 3, and the result is 1.
  forEachBoundary(s, [&](size_t b) {
    if (b > maxBytes) return false;
    end = b;
    return true;
  });
  return end == 0 ? names::utf8PrefixLength(s, maxBytes) : end;
}

// The position of the dot before a non-empty extension, or npos.
size_t extensionDot(std::string_view name) {
  // A leading dot (".profile") or a trailing one ("name.") does not start an extension. "a.tar.gz"
  // gives the dot before "gz".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string_view::npos;
  }
  return dot;
}

// Format characters include invisible ones such as the right-to-left override, which can make a
// name display differently from its real bytes. The zero-width joiner is one too, so joined emoji
// come apart with "_" between them.
bool isReplaced(UChar32 c) {
  if (c == '/' || c == ':' || c == '\\' || c == 0) return true;
  int8_t type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Works on code points, so multi-byte spaces such as U+3000 go as well. Each end moves only after
// the code point next to it proved to be white space, and the backward scan stops at start, so
// all-blank text gives an empty view.
std::string_view trimWhiteSpace(std::string_view s) {
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s.data(), start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// MIME type to preferred extension; sorted by type for the binary search.
struct MimeExtension {
  // Lower case, because the lookup compares bytes exactly; ensureExtension lowers the type first.
  std::string_view mime;
  std::string_view extension;
};
// New rows must keep ascending byte order or the search can miss entries. Punctuation counts:
// "application/x-zip-compressed" precedes "application/xhtml+xml" because "-" sorts before "h".
constexpr auto mimeTable = std::to_array<MimeExtension>({
    {"application/epub+zip", "epub"},
    {"application/gzip", "gz"},
    {"application/java-archive", "jar"},
    {"application/javascript", "js"},
    {"application/json", "json"},
    {"application/msword", "doc"},
    {"application/ogg", "ogg"},
    {"application/pdf", "pdf"},
    {"application/postscript", "ps"},
    {"application/rtf", "rtf"},
    {"application/sql", "sql"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/vnd.debian.binary-package", "deb"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.rar", "rar"},
    {"application/wasm", "wasm"},
    {"application/x-7z-compressed", "7z"},
    {"application/x-apple-diskimage", "dmg"},
    {"application/x-bittorrent", "torrent"},
    {"application/x-bzip2", "bz2"},
    {"application/x-debian-package", "deb"},
    {"application/x-gzip", "gz"},
    {"application/x-iso9660-image", "iso"},
    {"application/x-msdownload", "exe"},
    {"application/x-msi", "msi"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-rpm", "rpm"},
    {"application/x-sh", "sh"},
    {"application/x-tar", "tar"},
    {"application/x-xz", "xz"},
    {"application/x-zip-compressed", "zip"},
    {"application/xhtml+xml", "xhtml"},
    {"application/xml", "xml"},
    {"application/zip", "zip"},
    {"application/zstd", "zst"},
    {"audio/aac", "aac"},
    {"audio/flac", "flac"},
    {"audio/mp4", "m4a"},
    {"audio/mpeg", "mp3"},
    {"audio/ogg", "ogg"},
    {"audio/opus", "opus"},
    {"audio/wav", "wav"},
    {"audio/webm", "weba"},
    {"audio/x-flac", "flac"},
    {"audio/x-m4a", "m4a"},
    {"audio/x-wav", "wav"},
    {"font/otf", "otf"},
    {"font/ttf", "ttf"},
    {"font/woff", "woff"},
    {"font/woff2", "woff2"},
    {"image/avif", "avif"},
    {"image/bmp", "bmp"},
    {"image/gif", "gif"},
    {"image/heic", "heic"},
    {"image/jpeg", "jpeg"},
    {"image/png", "png"},
    {"image/svg+xml", "svg"},
    {"image/tiff", "tiff"},
    {"image/vnd.microsoft.icon", "ico"},
    {"image/webp", "webp"},
    {"image/x-icon", "ico"},
    {"text/calendar", "ics"},
    {"text/css", "css"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/javascript", "js"},
    {"text/markdown", "md"},
    {"text/plain", "txt"},
    {"text/vcard", "vcf"},
    {"text/xml", "xml"},
    {"video/3gpp", "3gp"},
    {"video/mp2t", "ts"},
    {"video/mp4", "mp4"},
    {"video/mpeg", "mpg"},
    {"video/ogg", "ogv"},
    {"video/quicktime", "mov"},
    {"video/webm", "webm"},
    {"video/x-flv", "flv"},
    {"video/x-matroska", "mkv"},
    {"video/x-msvideo", "avi"},
});

std::optional<std::string_view> extensionFor(std::string_view mime) {
  auto it = std::lower_bound(mimeTable.begin(), mimeTable.end(), mime,
                             [](const MimeExtension& e, std::string_view m) { return e.mime < m; });
  // lower_bound gives the first row not less than mime, which for an unknown type is merely a
  // neighbour, hence the equality test.
  if (it == mimeTable.end() || it->mime != mime) return std::nullopt;
  return it->extension;
}

}  // namespace

// Shortens the stem and keeps the extension where possible: "abcdef.txt" with 8 bytes becomes
// "abcd.txt".
std::string limitBytes(std::string_view name, size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  size_t dot = extensionDot(name);
  if (dot != std::string_view::npos) {
    std::string_view extension = name.substr(dot);  // with its dot
    // The strict comparison leaves at least one byte for the stem and keeps the subtraction below
    // from wrapping.
    if (extension.size() < maxBytes) {
      std::string_view stem = name.substr(0, dot);
      size_t keep = prefixWithinBytes(stem, maxBytes - extension.size());
      if (keep > 0) return std::string(stem.substr(0, keep)) + std::string(extension);
    }
  }
  // No extension, or one too long to keep beside any of the stem: cut the whole name.
  return std::string(name.substr(0, prefixWithinBytes(name, maxBytes)));
}

// The order matters: replacing comes first so that later steps see valid UTF-8, and blanks are
// trimmed before dots so that " .profile" loses its dot too. "../x" becomes ".._x" and then "_x".
std::string sanitize(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // U8_NEXT indexes with int32_t, so input beyond INT32_MAX bytes is ignored.
  int32_t len = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(text.data(), i, len, c);
    // An invalid sequence (one maximal part at a time) becomes "_" too, so the name is always
    // valid UTF-8 and can be saved as JSON.
    if (c < 0 || isReplaced(c)) {
      clean += '_';
    } else {
      utf8::append(clean, static_cast<char32_t>(c));  // a valid scalar from U8_NEXT
    }
  }
  std::string_view s = trimWhiteSpace(clean);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);

  std::string name(s);
  if (characterCount(name) > maxCharacters) {
    size_t dot = name.rfind('.');
    std::string_view stem(name), extension;
    if (dot != std::string::npos) {
      stem = std::string_view(name).substr(0, dot);
      extension = std::string_view(name).substr(dot + 1);
    }
    // stem and extension are views into name, so the result is built in a separate string before
    // name is replaced.
    std::string cut(stem.substr(0, prefixOfCharacters(stem, keptStemCharacters)));
    if (!extension.empty()) cut += "." + std::string(extension);
    name = std::move(cut);
  }
  // The character limit does not bound bytes: 190 characters of three bytes each take 570.
  name = limitBytes(name, sanitizedNameBytes);
  // Text that was empty, blank or only dots, such as "..", ends here as "download".
  return name.empty() ? "download" : name;
}

std::optional<std::string> filename(const Url& fromURL) {
  std::string last = fromURL.lastPathComponent();
  if (last.empty() || last == "/") return std::nullopt;
  // Decoding can bring in separators ("a%2Fb" gives "a/b"). If it fails, the component is returned
  // as it stands.
  if (auto decoded = percentDecode(last)) return *decoded;
  return last;
}

std::optional<std::string> filenameFromDisposition(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  const std::string& h = *header;
  // Parameter names are searched in the lowered copy, but values are cut from h at the same
  // offsets, so their case survives.
  const std::string lower = ascii::lower(h);

  // The extended form wins wherever it stands in the header. For UTF-8''na%C3%AFve.txt the part
  // through the two quotes is dropped and the rest decodes to "naïve.txt".
  size_t ext = lower.find("filename*=");
  if (ext != std::string::npos) {
    std::string_view v = std::string_view(h).substr(ext + 10);
    v = v.substr(0, v.find(';'));
    v = ascii::trim(ascii::trim(v), "\"'");
    size_t quotes = v.find("''");
    if (quotes != std::string_view::npos) v.remove_prefix(quotes + 2);
    auto decoded = percentDecode(v);
    // A value that fails to decode or is empty falls through to the plain parameter.
    if (decoded && !decoded->empty()) return decoded;
  }

  // This cannot match inside "filename*=", where the asterisk separates the word from the equals
  // sign.
  size_t plain = lower.find("filename=");
  if (plain == std::string::npos) return std::nullopt;
  size_t i = plain + 9;
  while (i < h.size() && h[i] == ' ') ++i;
  if (i >= h.size()) return std::nullopt;
  // A quoted value runs to the next quote, so "a;b.txt" keeps its semicolon; an unquoted one ends
  // at the semicolon.
  if (h[i] == '"') {
    size_t close = h.find('"', i + 1);
    if (close == std::string::npos || close == i + 1) return std::nullopt;
    return h.substr(i + 1, close - i - 1);
  }
  std::string_view v = std::string_view(h).substr(i);
  v = ascii::trim(v.substr(0, v.find(';')));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// An existing extension is kept even if the type disagrees. "report" with "Application/PDF; x=y"
// becomes "report.pdf".
std::string ensureExtension(const std::string& name, const std::optional<std::string>& mimeType) {
  if (extensionDot(name) != std::string::npos || !mimeType) return name;
  std::string lower = ascii::lower(*mimeType);
  std::string_view mime;
  // Takes the first non-empty piece between semicolons. mime is a view into lower, which must stay
  // alive and unchanged until the lookup is done.
  for (std::string_view rest = lower; !rest.empty();) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (!piece.empty()) {
      mime = piece;
      break;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  mime = ascii::trim(mime);
  // These types only say "some bytes", so they give no reason to pick an extension.
  if (mime.empty() || mime == "application/octet-stream" || mime == "binary/octet-stream") {
    return name;
  }
  auto extension = extensionFor(mime);
  if (!extension) return name;
  // The added extension must not push the name past the byte budget that sanitize kept.
  std::string stem = limitBytes(name, sanitizedNameBytes - extension->size() - 1);
  return stem + "." + std::string(*extension);
}

std::string cutUtf8(std::string_view text, size_t maxBytes) {
  return names::cutUtf8(text, maxBytes);
}

// Measured against maxNameBytes, not the sanitizedNameBytes used by sanitize and ensureExtension.
std::string numberedName(std::string_view name, int n) {
  return names::numberedName(name, n, maxNameBytes);
}

}  // namespace zelto::FileNaming
