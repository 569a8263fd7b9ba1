// test-labels: threaded
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/FileNaming.hpp"
#include "platform/SafePath.hpp"

namespace zelto {
namespace {

using FileNaming::ensureExtension;
using FileNaming::filename;
using FileNaming::filenameFromDisposition;
using FileNaming::sanitize;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Uses the JSON library as an independent judge: with its default error handler, dump() throws
// when a string is not valid UTF-8.
bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Outer whitespace is trimmed first, then leading dots, with no second trim: ". x" keeps its
// blank. An empty remainder becomes "download". Separators, control and format characters each
// turn into "_", so a leading tab is replaced and not trimmed.
TEST(Sanitize, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape swallows every hex digit after it: "\x7f"
  // followed directly by "del" would also take the "d" and "e". The string with a NUL needs an
  // explicit length, or it would end after "a".
  const Case cases[] = {
      {"a/b:c\\d", "a_b_c_d"},
      {"  ..hidden.txt  ", "hidden.txt"},
      {"...", "download"},
      {"", "download"},
      {". x", " x"},
      {"\tname", "_name"},
      {"../x", "_x"},
      {"..", "download"},
      {".", "download"},
      {"/etc/passwd", "_etc_passwd"},
      {std::string("a\0b", 3), "a_b"},
      {"line\nbreak\r", "line_break_"},
      {"\x7f"
       "del",
       "_del"},
      {"evil\u202Etxt.exe", "evil_txt.exe"},  // right-to-left override (Cf)
      {"zero\u200Bwidth", "zero_width"},      // zero-width space (Cf)
      {"bom\uFEFF", "bom_"},                  // (Cf)
      {"a\u200Db", "a_b"},                    // zero-width joiner (Cf)
      {"c1\u0085ctl", "c1_ctl"},              // NEL is a C1 control
      {"\u00A0\u3000wide space\u2028", "wide space"},
      {"\u2029.dots", "dots"},
      {"caf\u00E9 \u65E5\u672C.pdf", "caf\u00E9 \u65E5\u672C.pdf"},
      {"bad\xff"
       "byte",
       "bad_byte"},
      {"\xc3(", "_("},    // truncated sequence
      {"\xe2\x82", "_"},  // one maximal invalid part, one "_"
      {"\xf0\x9f\x98", "_"},
      {"\xed\xa0\x80surrogate", "___surrogate"},  // encoded surrogate: no maximal part
      {"\xc0\xaf", "__"},                         // overlong "/"
  };
  for (const auto& c : cases) {
    std::string got = sanitize(c.in);
    EXPECT_EQ(got, c.want) << "in: " << c.in;
    EXPECT_TRUE(validUtf8(got)) << c.in;
    // Ties the table to the path code: whatever sanitize() returns must be accepted as one path
    // component, including the fallback name.
    EXPECT_TRUE(appendComponent("/tmp", got)) << "not a safe component: " << got;
  }
}

// Two limits apply together. A name over the character limit is cut to a stem of 190 characters
// plus its extension; the byte limit then cuts further at whole characters. Characters here are
// what a reader sees, so a letter with its combining accent counts once.
TEST(Sanitize, CharacterAndByteLimits) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const std::string emoji = "\U0001F600";           // 4 bytes, 1 character
  const std::string flag = "\U0001F1E9\U0001F1EA";  // 8 bytes, 1 character
  const std::string eAcute = "e\u0301";             // 3 bytes, 1 character
  // The byte cases follow from sums. For the accented letters, 79 * 3 + 4 = 241 bytes fit and 80 *
  // 3 + 4 = 244 do not; for the flags, 29 * 8 + 4 = 236 fit and 30 would give 244. The last case
  // has a single character of 401 bytes, so it is cut between code points: 1 + 120 * 2 = 241. In
  // the long-extension case substr() takes all 220 letters, so the name is unchanged.
  const Case cases[] = {
      {"200 characters stay", repeat("a", 196) + ".zip", repeat("a", 196) + ".zip"},
      {"250 characters keep 190 and the extension", repeat("a", 246) + ".zip",
       repeat("a", 190) + ".zip"},
      {"no extension", repeat("b", 300), repeat("b", 190)},
      {"trailing dot", repeat("b", 300) + ".", repeat("b", 190)},
      {"long extension kept by the character rule", "x." + repeat("e", 220),
       "x." + repeat("e", 220).substr(0, 239)},
      {"combining marks count as one character", repeat(eAcute, 80) + ".txt",
       repeat(eAcute, 79) + ".txt"},
      {"60 emoji are 240 bytes and stay", repeat(emoji, 60), repeat(emoji, 60)},
      {"61 emoji are cut at a character", repeat(emoji, 61), repeat(emoji, 60)},
      {"emoji stem keeps its extension", repeat(emoji, 100) + ".mkv", repeat(emoji, 59) + ".mkv"},
      {"multi-scalar characters are not split", repeat(flag, 30) + ".png",
       repeat(flag, 29) + ".png"},
      {"one oversized character is cut at a code point", "a" + repeat("\u0301", 200),
       "a" + repeat("\u0301", 120)},
  };
  for (const auto& c : cases) {
    std::string got = sanitize(c.in);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), FileNaming::sanitizedNameBytes) << c.what;
    EXPECT_TRUE(validUtf8(got)) << c.what;
  }
  // With the longest suffixes naming adds, the name still fits a Linux directory entry.
  std::string longest = sanitize(repeat("\u65E5", 500) + ".tar.gz");
  // The input has 500 * 3 + 7 = 1507 bytes, and only the last extension is expected to survive.
  // The suffixes below add 8 and 6 bytes, so a name of 241 bytes reaches exactly 255.
  EXPECT_TRUE(longest.ends_with(".gz"));
  EXPECT_LE(longest.size() + std::string(" (10000)").size() + std::string(".zelto").size(), 255u);
}

// The last non-empty path component is chosen before decoding, then percent-decoded twice:
// "a%2520b" becomes "a%20b" and then "a b". Invalid escapes such as "%ZZ" stay as text, and query
// and fragment are left out.
TEST(Naming, FilenameFromURL) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http://h/a%20b.zip", "a b.zip"},
      {"http://h/dir/a%2520b.zip", "a b.zip"},
      {"http://h/", std::nullopt},
      {"http://h", std::nullopt},
      {"http://h/dir/file.iso/", "file.iso"},
      {"http://h/%ZZ.bin", "%ZZ.bin"},
      {"http://h/files/report.pdf?token=1#x", "report.pdf"},
      {"http://h/a%252Fb", "a/b"},  // raw: sanitize makes it one component
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filename(*Url::parse(c.url)), c.want) << c.url;
  }
  // After double decoding the name is "a/../etc". The slashes become "_", while the inner dots
  // stay because only leading dots are removed.
  EXPECT_EQ(sanitize(*filename(*Url::parse("http://h/a%252F..%252Fetc"))), "a_.._etc");
  EXPECT_EQ(sanitize(*filename(*Url::parse("http://h/%FF%FE.bin"))), "__.bin");
}

// An extended "filename*" wins over "filename" in either order. When it is empty or cannot be
// decoded, the plain parameter is used. Quoted values keep their inner spaces, unquoted ones are
// trimmed, and an empty or unclosed value yields no name.
TEST(Naming, FilenameFromDisposition) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; FILENAME=plain.txt; size=10", "plain.txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve.txt; filename=\"naive.txt\"", "na\u00EFve.txt"},
      {"attachment; filename=\"naive.txt\"; filename*=UTF-8''na%C3%AFve.txt", "na\u00EFve.txt"},
      {"attachment; filename*=UTF-8'en'x.txt", "UTF-8'en'x.txt"},
      {"attachment; filename*=; filename=fallback.bin", "fallback.bin"},
      {"attachment; filename*=UTF-8''%ZZ; filename=fallback.bin", "fallback.bin"},
      {"attachment; filename*= \"UTF-8''a%20b.txt\" ", "a b.txt"},
      {"attachment; filename=\"unclosed.txt", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=   spaced.txt  ; x", "spaced.txt"},
      {"attachment; filename=\" keep spaces \"", " keep spaces "},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=   ", std::nullopt},
      {"attachment; filename=;", std::nullopt},
      {"attachment", std::nullopt},
      {"inline; filename=\"../../etc/passwd\"", "../../etc/passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filenameFromDisposition(c.header), c.want) << c.header.value_or("(none)");
  }
  // Hostile names are raw here; sanitize makes them one safe component.
  EXPECT_EQ(sanitize(*filenameFromDisposition("inline; filename=\"../../etc/passwd\"")),
            "_.._etc_passwd");
  // The charset label is dropped without converting the text: %E9 becomes the single byte 0xE9,
  // which is not valid UTF-8 before a dot, so sanitize() replaces it.
  std::string latin1 = sanitize(*filenameFromDisposition("a; filename*=ISO-8859-1''caf%E9.txt"));
  EXPECT_EQ(latin1, "caf_.txt");
}

// An extension is added only to a name that has none and only for a known, specific type. The type
// is matched without regard to case, using the first non-empty piece between semicolons; a piece
// holding just a space counts as non-empty and matches nothing.
TEST(Naming, EnsureExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    std::string want;
  };
  const Case cases[] = {
      {"file", "application/pdf", "file.pdf"},
      {"file", "Text/HTML; charset=utf-8", "file.html"},
      {"file", ";;image/png ; q=1", "file.png"},
      {"file", " ; image/png", "file"},  // the first piece is only a space
      {"file", "application/octet-stream", "file"},
      {"file", "Binary/Octet-Stream", "file"},
      {"file", "application/x-unknown-thing", "file"},
      {"file", "", "file"},
      {"file", ";", "file"},
      {"file.bin", "text/html", "file.bin"},
      {"file", std::nullopt, "file"},
      {"archive", "application/x-bittorrent", "archive.torrent"},
      {"video", "video/mp4", "video.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensureExtension(c.name, c.mime), c.want) << c.name << " " << c.mime.value_or("-");
  }
  // A name at the byte limit makes room for the extension.
  std::string full = repeat("n", FileNaming::sanitizedNameBytes);
  std::string got = ensureExtension(full, "application/x-bittorrent");
  // The ".torrent" suffix takes 8 bytes, so the stem gives up exactly 8 and the result is again at
  // the limit.
  EXPECT_EQ(got, repeat("n", FileNaming::sanitizedNameBytes - 8) + ".torrent");
}

// The extension is kept if room for a stem remains. With a limit of 8, ".txt" leaves 4 bytes:
// "abcd.txt". With a limit of 4 it would leave none, so the name is cut as a whole. Code points
// stay intact: 7 - 4 = 3 bytes hold only one two-byte letter.
TEST(Naming, LimitBytes) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short.txt", 241, "short.txt"},
      {"abcdef.txt", 8, "abcd.txt"},
      {"abcdef.verylongextension", 8, "abcdef.v"},  // extension too long: cut with the stem
      {"ab.txt", 4, "ab.t"},
      {"\u00E9\u00E9\u00E9.txt", 7, "\u00E9.txt"},
      {"\u00E9\u00E9\u00E9", 5, "\u00E9\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNaming::limitBytes(c.in, c.max), c.want) << c.in;
}

// The character iterator is per thread; names from many threads at once stay right.
TEST(Naming, ConcurrentUse) {
  // At 304 characters and 604 bytes the name exceeds both limits, so each call goes through the
  // character-splitting path. The expected value is computed before any thread starts.
  const std::string in = repeat("\u00E9", 300) + ".txt";
  const std::string want = sanitize(in);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(sanitize(in), want);
    });
  }
  // The threads hold references to the local strings, so they must end before this function
  // returns.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace zelto
