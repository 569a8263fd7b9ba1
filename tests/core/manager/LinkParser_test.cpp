/*
 * Feeds pasted text to LinkParser::extract and compares the links it finds, as text and in order.
 * Magnets come first, then http and https links, each group in order of appearance and without
 * repeats. A table covers where links begin and end, what is trimmed from them and how broken
 * UTF-8 is treated. A second test passes in texts of about one MiB, shaped so that repeated
 * scanning would show as a hang.
 */
#include "manager/LinkParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

// Comparing plain text shows that a link keeps its spelling, including capitals in scheme and
// host.
std::vector<std::string> texts(std::string_view in) {
  std::vector<std::string> out;
  for (const Url& u : LinkParser::extract(in)) out.push_back(u.text());
  return out;
}

using Links = std::vector<std::string>;

// expected follows the order of the result, which differs from the order in the text once magnets
// and web links are mixed.
struct Case {
  const char* name;
  std::string text;
  Links expected;
};

TEST(LinkParser, Table) {
  // In UTF-8 this is two bytes, neither of them an ASCII space, so a byte-wise test for blanks
  // would run past it.
  const std::string nbsp = "\u00A0";
  // Web links need a boundary before them: a letter or digit, even a non-ASCII one, rules them
  // out, while a magnet may start inside a word. Trimming works on the end: in "(see
  // .../Foo_(bar))" the last bracket has no partner inside the link and goes, while the one that
  // closes "(bar" stays. From "h?!" both marks are removed.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"no links", "nothing to see here, www.example.com either", {}},
      {"magnets come first",
       "get https://a.example/f.zip then magnet:?xt=urn:btih:1",
       {"magnet:?xt=urn:btih:1", "https://a.example/f.zip"}},
      {"order of appearance within each group",
       "http://b.example/ magnet:?xt=2 https://a.example/ magnet:?xt=1",
       {"magnet:?xt=2", "magnet:?xt=1", "http://b.example/", "https://a.example/"}},
      {"duplicate written twice",
       "https://a.example/f https://a.example/f",
       {"https://a.example/f"}},
      {"path case differs",
       "https://a.example/F https://a.example/f",
       {"https://a.example/F", "https://a.example/f"}},
      // Sentence punctuation after a magnet is the sentence's, as after an http link.
      {"full stop after a magnet", "magnet:?xt=1.", {"magnet:?xt=1"}},
      {"parenthesised magnet",
       "(see magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567).",
       {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}},
      {"brackets the magnet opened stay",
       "magnet:?xt=1&dn=a(b), magnet:?xt=2&dn=[c]",
       {"magnet:?xt=1&dn=a(b)", "magnet:?xt=2&dn=[c]"}},
      {"nothing but punctuation after ? is no magnet", "magnet:?.", {}},
      {"magnet needs a character after ?", "magnet:? and magnet:?", {}},
      {"capital magnet scheme kept", "MAGNET:?xt=1", {"MAGNET:?xt=1"}},
      {"quotes and brackets end a magnet",
       "magnet:?xt=1\"x magnet:?xt=2'x magnet:?xt=3<x <magnet:?xt=4>",
       {"magnet:?xt=1", "magnet:?xt=2", "magnet:?xt=3", "magnet:?xt=4"}},
      {"magnet glued to a word", "seemagnet:?xt=1", {"magnet:?xt=1"}},
      {"ftp and mail addresses", "ftp://a.example/f mailto:me@a.example me@a.example", {}},
      {"tracker inside a magnet is not a second link",
       "magnet:?xt=urn:btih:1&tr=http://t.example/announce",
       {"magnet:?xt=urn:btih:1&tr=http://t.example/announce"}},
      {"no-break space ends links",
       "https://a.example/f.zip" + nbsp + "next magnet:?xt=1" + nbsp + "x",
       {"magnet:?xt=1", "https://a.example/f.zip"}},
      {"other Unicode white space ends links",
       "https://a.example/1\u3000https://a.example/2\u2028https://a.example/3\u202Fx",
       {"https://a.example/1", "https://a.example/2", "https://a.example/3"}},
      {"sentence punctuation is not part of a link",
       "See https://a.example/f.zip, https://a.example/g.zip. Or https://a.example/h?!",
       {"https://a.example/f.zip", "https://a.example/g.zip", "https://a.example/h"}},
      {"balanced brackets stay, unbalanced go",
       "(see https://en.example/wiki/Foo_(bar)) [https://a.example/[1]]",
       {"https://en.example/wiki/Foo_(bar)", "https://a.example/[1]"}},
      {"quoted and angle-bracketed",
       "<a href=\"https://a.example/x\">x</a> <https://b.example/>",
       {"https://a.example/x", "https://b.example/"}},
      {"stops at characters a URL never holds",
       "https://a.example/x|y https://b.example/p{q}",
       {"https://a.example/x", "https://b.example/p"}},
      {"http glued to a word",
       "xhttps://a.example/ 1http://b.example/ \u00E9https://c.example/",
       {}},
      {"scheme case kept", "HTTPS://A.example/x", {"HTTPS://A.example/x"}},
      {"empty host", "http:// http:///path https://.", {}},
      {"non-ASCII path",
       "https://a.example/Stra\u00DFe.zip",
       {"https://a.example/Stra\u00DFe.zip"}},
      {"link inside a longer link is one link",
       "https://archive.example/web/https://a.example/f",
       {"https://archive.example/web/https://a.example/f"}},
      {"invalid UTF-8 skips only its own link",
       "https://a.example/\xFF\xFE magnet:?xt=\xC3 https://b.example/ magnet:?xt=ok",
       {"magnet:?xt=ok", "https://b.example/"}},
      {"truncated sequence at the end", "https://a.example/ \xE2\x82", {"https://a.example/"}},
      {"overlong and surrogate encodings",
       "magnet:?a\xC0\xAF magnet:?b\xED\xA0\x80 magnet:?c",
       {"magnet:?c"}},
  };
  // A link that touches invalid bytes is dropped whole, not cut short before them, and the search
  // goes on behind it. Broken bytes after a space leave the link before them alone.
  for (const Case& c : cases) EXPECT_EQ(texts(c.text), c.expected) << c.name;
}

TEST(LinkParser, LargePastesParsePromptly) {
  std::string mixed;
  int links = 0;
  // A round adds fewer than 100 bytes, so there are more than 10,000 rounds. The magnets are all
  // different, while the host numbers start again after 4999.
  while (mixed.size() < (1u << 20)) {
    mixed += "Some words\u00A0and a link https://host" + std::to_string(links % 5000) +
             ".example/file.zip, then magnet:?xt=urn:btih:" + std::to_string(links) + "\n";
    ++links;
  }
  const std::string longMagnet = "magnet:?xt=" + std::string(1 << 20, 'a');
  // Each closing bracket is unmatched and has to be trimmed. Counting the brackets afresh for
  // every one removed would take quadratic time.
  const std::string closers = "https://a.example/" + std::string(1 << 20, ')');
  // A possible link start every seven bytes, with no blank in between to end the first one.
  const std::string prefixes = [] {
    std::string s;
    while (s.size() < (1u << 20)) s += "http://";
    return s;
  }();

  // A scan that went back over the text at each character would not end within the suite's
  // time-out.
  auto found = LinkParser::extract(mixed);
  // One magnet per round, plus the 5000 different web links that remain once repeats are dropped.
  EXPECT_EQ(found.size(), static_cast<size_t>(links) + 5000);
  auto one = LinkParser::extract(longMagnet);
  ASSERT_EQ(one.size(), 1u);
  // A long magnet is returned in full, with no cap on its length at this size.
  EXPECT_EQ(one[0].text().size(), longMagnet.size());
  EXPECT_EQ(texts(closers), Links{"https://a.example/"});
  // What is found here does not matter, just that the call returns in time.
  LinkParser::extract(prefixes);
}

}  // namespace
}  // namespace zelto
