/*
 * Checks that Url::parse splits absolute URLs into decoded parts and gives nothing for other text,
 * that file paths survive the trip through a URL, and how strict and lenient percent-decoding
 * differ.
 */
#include "base/Url.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(Url, TakesApartAbsoluteUrls) {
  auto u = Url::parse("HTTPS://User:pw@Example.COM:8443/a/b%20c.zip?x=1&y=%41#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/b c.zip");
  EXPECT_EQ(u->lastPathComponent(), "b c.zip");
  EXPECT_EQ(u->pathExtension(), "zip");
  ASSERT_EQ(u->queryItems().size(), 2u);
  EXPECT_EQ(u->queryItems()[1].value, "A");
  EXPECT_TRUE(u->isHTTP());

  auto m = Url::parse("magnet:?xt=urn:btih:abc&dn=My%20File");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scheme(), "magnet");
  EXPECT_FALSE(m->hasAuthority());
  EXPECT_EQ(m->queryItems()[1].value, "My File");
  EXPECT_FALSE(m->isHTTP());

  auto v6 = Url::parse("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->lastPathComponent(), "/");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  // Among these are a scheme that starts with a digit, a space in the host, a port above 65535 and
  // an IPv6 bracket left open.
  for (const char* text : {"", "/etc/passwd", "1http://x", "http://a b/", "http://h:99999999/",
                           "no scheme", "http://[::1/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(Url, FilePathsRoundTrip) {
  Url f = Url::fromFilePath("/tmp/a b/ü#.txt");
  EXPECT_TRUE(f.isFile());
  EXPECT_EQ(f.filePath(), std::filesystem::path("/tmp/a b/ü#.txt"));
  // The URL itself parses, but %00 decodes to a NUL byte, which no file path can hold.
  EXPECT_FALSE(Url::parse("file:///a%00b")->filePath());
}

TEST(Url, PercentDecoding) {
  EXPECT_EQ(percentDecode("a%20b"), "a b");
  EXPECT_FALSE(percentDecode("%ZZ"));
  EXPECT_FALSE(percentDecode("abc%2"));
  // Bad escapes are kept as they stand, and the valid %41 between them still becomes "A".
  EXPECT_EQ(percentDecodeLenient("%ZZ%41%"), "%ZZA%");
}

}  // namespace
}  // namespace zelto
