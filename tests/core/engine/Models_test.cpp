/*
 * Checks the plain value types of the engine without network or disk: the limits applied to
 * options, the arithmetic of segments and progress, the error texts, and the JSON form. Most tests
 * run a table of inputs and expected values through one constructor or accessor. Limits belong to
 * the DownloadOptions constructor alone; assigning a field later bypasses them, which the JSON
 * test relies on.
 */
#include "engine/TransferTypes.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/TransferError.hpp"

namespace zelto {
namespace {

// The rows pin connections to 1 through 64 and set floors of 65536 bytes per segment, 0 retries
// and 5 seconds. The third row lies inside the limits and must come through unchanged.
TEST(DownloadOptions, ClampsOnConstruction) {
  struct Case {
    int64_t connections, minSeg, retries;
    double timeout;
    int64_t wantConnections, wantMinSeg, wantRetries;
    double wantTimeout;
  };
  // NaN fails every ordered comparison, so a plain min or max may let it through; it has to end up
  // as the 5 second floor. Infinity is a legal timeout and stays.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : std::initializer_list<Case>{
           {0, 1000, -3, 1.0, 1, 65536, 0, 5.0},
           {100, 65536, 0, nan, 64, 65536, 0, 5.0},
           {8, 1 << 20, 12, 20.0, 8, 1 << 20, 12, 20.0},
           {-5, -1, 3, inf, 1, 65536, 3, inf},
       }) {
    DownloadOptions o(c.connections, c.minSeg, c.retries, c.timeout, {{"X", " v "}}, "UA", false,
                      true, std::string(" ABC "));
    EXPECT_EQ(o.connections, c.wantConnections);
    EXPECT_EQ(o.minSegmentSize, c.wantMinSeg);
    EXPECT_EQ(o.maxRetries, c.wantRetries);
    EXPECT_EQ(o.requestTimeout, c.wantTimeout);
    // Header values and the checksum keep their surrounding spaces; the constructor does not trim
    // them.
    EXPECT_EQ(o.headers.at("X"), " v ");
    EXPECT_EQ(o.expectedSHA256, " ABC ");
  }
  EXPECT_STREQ(DownloadOptions::defaultUserAgent, "Zelto/1.0 (Linux)");
}

// The end is inclusive, so length is end - start + 1: 100 to 199 gives 100, and an end of -1 gives
// 0. done is current - start with a floor of 0, so a current of 50 before a start of 100 yields 0,
// not -50. It is not capped by the length: the first row has length 0 and 5000 bytes done.
TEST(SegmentSnapshot, DerivedValues) {
  struct Case {
    int64_t start, end, current, length, done;
  };
  for (const Case& c : std::initializer_list<Case>{{0, -1, 5000, 0, 5000},
                                                   {100, 199, 150, 100, 50},
                                                   {100, 199, 50, 100, 0},
                                                   {0, 0, 1, 1, 1}}) {
    SegmentSnapshot s{c.start, c.end, c.current, false, 0};
    EXPECT_EQ(s.length(), c.length);
    EXPECT_EQ(s.done(), c.done);
  }
}

TEST(DownloadProgress, FractionAndEta) {
  DownloadProgress p;
  // A total of zero has no fraction, which avoids dividing by zero.
  p.totalBytes = 0;
  EXPECT_FALSE(p.fraction());
  p.totalBytes = 100;
  // More received than expected: 150 of 100 is capped to a fraction of 1.0, and the negative
  // remainder becomes an eta of 0.
  p.receivedBytes = 150;
  p.bytesPerSecond = 2.0;
  EXPECT_EQ(p.fraction(), 1.0);
  EXPECT_EQ(p.eta(), 0.0);
  // At one byte per second there is no estimate, although nothing remains; at two there was one.
  p.bytesPerSecond = 1.0;
  EXPECT_FALSE(p.eta());
  p.totalBytes.reset();
  EXPECT_FALSE(p.fraction());
  // The remainder here is 2^64 - 1, which does not fit in int64_t. Subtracting as signed integers
  // would overflow, which is undefined behaviour, so the estimate has to be computed in a wider
  // range.
  p.totalBytes = std::numeric_limits<int64_t>::max();
  p.receivedBytes = std::numeric_limits<int64_t>::min();
  p.bytesPerSecond = 10;
  EXPECT_TRUE(std::isfinite(*p.eta()));
}

TEST(DownloadError, TextsAndEquality) {
  struct Case {
    DownloadError e;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {DownloadError::badStatus(404), "Server returned HTTP 404"},
           {DownloadError::exhaustedRetries("HTTP 503"),
            "Gave up after repeated failures: HTTP 503"},
           {DownloadError::sizeMismatch(1048576, 1000),
            "Size mismatch: expected 1048576 bytes, got 1000"},
           {DownloadError::checksumMismatch("ab", "cd"), "SHA-256 mismatch: expected ab, got cd"},
           {DownloadError::io("could not flush downloaded data to disk"),
            "Disk error: could not flush downloaded data to disk"},
           {DownloadError::notHTTP(), "Server did not return an HTTP response"},
           {DownloadError::cancelled(), "Download paused"},
           {DownloadError::rangeNotHonored(), "Server ignored range requests"},
       }) {
    EXPECT_EQ(c.e.errorDescription(), c.text);
    // Wrapping an error in a TransferError must not alter its text.
    EXPECT_EQ(TransferError(c.e).description(), c.text);
  }
  // Equality covers the payload as well as the kind: the same error with another reason is
  // different.
  EXPECT_NE(DownloadError::exhaustedRetries("a"), DownloadError::exhaustedRetries("b"));
  EXPECT_EQ(DownloadError::notHTTP(), DownloadError::notHTTP());
  EXPECT_NE(DownloadError::cancelled(), DownloadError::notHTTP());
  EXPECT_TRUE(TransferError(DownloadError::cancelled()).isCancelled());
  // Cancellation is recognised in both forms, as a DownloadError and as a flagged NetError. A
  // POSIX error is never taken for one here.
  EXPECT_TRUE(TransferError(NetError{42, false, true, "x"}).isCancelled());
  EXPECT_FALSE(TransferError::posix(28).isCancelled());
  EXPECT_FALSE(TransferError::posix(28).description().empty());
}

// The keys are the field names, absent optionals are left out, values are stored as they are
// (no clamping).
TEST(ModelsJson, Encodes) {
  using nlohmann::json;
  DownloadOptions o;
  o.connections = 0;  // out of the clamped range on purpose
  o.minSegmentSize = 1;
  o.maxRetries = 7;
  o.requestTimeout = 2.5;
  o.headers = {{"Cookie", "a=b"}, {"X-Ü", "ü"}};
  o.userAgent = "UA";
  o.dynamicSplit = false;
  o.resume = false;
  for (const auto& sha : {std::optional<std::string>(), std::optional<std::string>("AB cd")}) {
    o.expectedSHA256 = sha;
    // Goes through text and back, so the test covers what would be written out, including the
    // non-ASCII header name.
    json j = json::parse(json(o).dump());
    json want = {{"connections", 0},
                 {"minSegmentSize", 1},
                 {"maxRetries", 7},
                 {"requestTimeout", 2.5},
                 {"headers", {{"Cookie", "a=b"}, {"X-Ü", "ü"}}},
                 {"userAgent", "UA"},
                 {"dynamicSplit", false},
                 {"resume", false}};
    // The key is expected only when a checksum is set. Since whole objects are compared, a null in
    // its place would fail too.
    if (sha) want["expectedSHA256"] = *sha;
    EXPECT_EQ(j, want);
  }

  // Initialised by position, so reordering the fields of RemoteInfo would silently swap values of
  // the same type.
  RemoteInfo full{*Url::parse("http://a.example/x?y=1"),
                  *Url::parse("https://b.example/file.zip"),
                  1234,
                  true,
                  "\"etag\"",
                  "Mon, 01 Jan 2024 00:00:00 GMT",
                  "file.zip",
                  "application/zip"};
  // The parentheses around the expected value are required: the preprocessor does not treat braces
  // as grouping, and the commas inside them would split the macro's arguments.
  EXPECT_EQ(json::parse(json(full).dump()), (json{{"originalURL", "http://a.example/x?y=1"},
                                                  {"finalURL", "https://b.example/file.zip"},
                                                  {"totalSize", 1234},
                                                  {"acceptsRanges", true},
                                                  {"etag", "\"etag\""},
                                                  {"lastModified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                                  {"suggestedFilename", "file.zip"},
                                                  {"contentType", "application/zip"}}));
  // Four optionals are empty, and the expected object below has only the four remaining keys.
  RemoteInfo bare{*Url::parse("http://a.example/"),
                  *Url::parse("http://a.example/"),
                  std::nullopt,
                  false,
                  std::nullopt,
                  std::nullopt,
                  "download",
                  std::nullopt};
  EXPECT_EQ(json::parse(json(bare).dump()), (json{{"originalURL", "http://a.example/"},
                                                  {"finalURL", "http://a.example/"},
                                                  {"acceptsRanges", false},
                                                  {"suggestedFilename", "download"}}));

  // Only stored fields are encoded; the derived length and done do not appear.
  EXPECT_EQ(
      json(SegmentSnapshot{100, 199, 150, false, 3}),
      (json{{"start", 100}, {"end", 199}, {"current", 150}, {"active", false}, {"source", 3}}));
}

}  // namespace
}  // namespace zelto
