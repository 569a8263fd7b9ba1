/*
 * Checks the download model through its public interface: status words, values worked out from
 * stored fields, change notifications, and the trip from a record to an item and back. Most tests
 * walk a table of rows and build a fresh DownloadItem from baseRecord() for each row, so no state
 * passes from one row to the next. The text in a row is streamed into the failure message, because
 * the line number alone would not tell which row failed. The last test covers Uuid, the type of a
 * record's id.
 */
#include "manager/DownloadItem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "manager/DownloadStatus.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;

// Dereferences the parse result without checking it, so pass only text that Url::parse accepts.
Url url(const char* text) {
  return *Url::parse(text);
}

// Fills only the common fields and leaves total, headers, mirrors and the like at their defaults.
// The id is random, so two calls give records that differ; a comparison has to keep the record it
// started from.
DownloadRecord baseRecord() {
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = url("https://example.com/file.bin");
  r.directory = url("file:///tmp/dl");
  r.connections = 8;
  r.filename = "file.bin";
  r.status = S::queued;
  r.addedAt = Date{700000000.25};
  return r;
}

TEST(DownloadStatus, RawWordsDisplayNamesAndActivity) {
  struct Row {
    S status;
    const char* raw;
    const char* shown;
    bool active;
  };
  const Row rows[] = {
      {S::queued, "queued", "Queued", false},
      {S::probing, "probing", "Connecting", true},
      {S::downloading, "downloading", "Downloading", true},
      {S::paused, "paused", "Paused", false},
      {S::completed, "completed", "Completed", false},
      {S::failed, "failed", "Failed", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rawValue(r.status), r.raw);
    EXPECT_EQ(displayName(r.status), r.shown);
    EXPECT_EQ(isActive(r.status), r.active) << r.raw;
    EXPECT_EQ(downloadStatusFromRaw(r.raw), r.status);
  }
  // Matching is exact: a different case, a space at either end, a trailing newline or an empty
  // word gives no status instead of a near match.
  for (const char* bad : {"Probing", "probing ", " queued", "", "QUEUED", "paused\n"}) {
    EXPECT_FALSE(downloadStatusFromRaw(bad)) << '"' << bad << '"';
  }
}

TEST(DownloadItem, DerivedValues) {
  struct Row {
    const char* what;
    S status;
    std::optional<int64_t> total;
    int64_t received;
    double rate;
    double fraction;
    std::optional<double> eta;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The "eta" row gives (1000 - 400) / 100 = 6 seconds, and 400 / 1000 = 0.4 done. An eta needs
  // the downloading status, a known total and a rate above 1; a rate of exactly 1 or NaN yields
  // none. The fraction is capped at 1 but has no floor, so -50 of 100 stays -0.5. A total of 0
  // gives 0, not a division by zero, while completed counts as 1 even with no total.
  const Row rows[] = {
      {"completed without a total", S::completed, std::nullopt, 0, 0, 1.0, std::nullopt},
      {"total 0", S::downloading, 0, 0, 100, 0.0, 0.0},
      {"more received than the total", S::downloading, 100, 150, 100, 1.0, 0.0},
      {"half", S::downloading, 100, 50, 0, 0.5, std::nullopt},
      {"paused half", S::paused, 100, 50, 100, 0.5, std::nullopt},
      {"eta", S::downloading, 1000, 400, 100, 0.4, 6.0},
      {"rate exactly 1", S::downloading, 1000, 400, 1.0, 0.4, std::nullopt},
      {"rate NaN", S::downloading, 1000, 400, nan, 0.4, std::nullopt},
      {"received past the total", S::downloading, 1000, 1200, 100, 1.0, 0.0},
      {"probing", S::probing, 1000, 400, 100, 0.4, std::nullopt},
      {"total unknown", S::downloading, std::nullopt, 400, 100, 0.0, std::nullopt},
      {"negative received", S::downloading, 100, -50, 0, -0.5, std::nullopt},
  };
  for (const auto& r : rows) {
    DownloadItem item(baseRecord());
    item.setStatus(r.status);
    item.setTotalBytes(r.total);
    item.setReceivedBytes(r.received);
    item.setBytesPerSecond(r.rate);
    EXPECT_DOUBLE_EQ(item.fraction(), r.fraction) << r.what;
    EXPECT_EQ(item.eta(), r.eta) << r.what;
  }
}

TEST(DownloadItem, IsTorrentBySchemeOrExtension) {
  struct Row {
    const char* url;
    bool torrent;
  };
  // Either the scheme or the final extension decides, in any letter case. A ".torrent" in the
  // middle of the name, as in "linux.torrent.zip", does not count.
  const Row rows[] = {
      {"magnet:?xt=urn:btih:abc", true},
      {"MAGNET:?xt=urn:btih:abc", true},
      {"https://example.com/linux.torrent", true},
      {"file:///tmp/a.TORRENT", true},
      {"https://example.com/linux.torrent.zip", false},
      {"https://example.com/file.iso", false},
  };
  for (const auto& r : rows) {
    auto rec = baseRecord();
    rec.url = url(r.url);
    EXPECT_EQ(DownloadItem(rec).isTorrent(), r.torrent) << r.url;
  }
}

TEST(DownloadItem, AssignmentsNotifyOnlyOnChange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    std::function<void(DownloadItem&)> change;
    FieldMask expected;  // 0: nobody notified
  };
  using F = DownloadItem::Field;
  const SegmentSnapshot seg{0, 99, 50, true, 0};
  // Setters compare old and new values, so -0.0 over 0.0 is silent and NaN, unequal even to
  // itself, is not. The mutate calls report their field without comparing: one row rewrites the
  // same Referer and another leaves the segments untouched, yet both notify.
  const Row rows[] = {
      {"same status", [](DownloadItem& i) { i.setStatus(S::downloading); }, 0},
      {"other status", [](DownloadItem& i) { i.setStatus(S::paused); },
       DownloadItem::bit(F::status)},
      {"absent total again", [](DownloadItem& i) { i.setTotalBytes(std::nullopt); }, 0},
      {"equal segments", [seg](DownloadItem& i) { i.setSegments({seg}); }, 0},
      {"segment source differs",
       [seg](DownloadItem& i) {
         auto s = seg;
         s.source = 1;
         i.setSegments({s});
       },
       DownloadItem::bit(F::segments)},
      {"NaN rate", [nan](DownloadItem& i) { i.setBytesPerSecond(nan); },
       DownloadItem::bit(F::bytesPerSecond)},
      {"minus zero rate", [](DownloadItem& i) { i.setBytesPerSecond(-0.0); }, 0},
      {"same headers",
       [](DownloadItem& i) {
         i.setHeaders({{"Referer", "r"}});
       },
       0},
      {"header set in place",
       [](DownloadItem& i) { i.mutateHeaders([](Headers& h) { h["Referer"] = "r"; }); },
       DownloadItem::bit(F::headers)},
      {"segments appended in place", [](DownloadItem& i) { i.mutateSegments([](auto&) {}); },
       DownloadItem::bit(F::segments)},
      {"same peers", [](DownloadItem& i) { i.setPeers(0); }, 0},
      {"one batch for a report",
       [](DownloadItem& i) {
         // The guard needs a name so that it lives until the lambda returns; a temporary would end
         // with this statement. The two changed fields then arrive as one mask, and the unchanged
         // peers add no bit.
         auto b = i.batch();
         i.setReceivedBytes(10);
         i.setBytesPerSecond(5);
         i.setPeers(0);
       },
       DownloadItem::bit(F::receivedBytes) | DownloadItem::bit(F::bytesPerSecond)},
  };
  for (const auto& r : rows) {
    DownloadItem item(baseRecord());
    // These values are set before subscribing, so they are the baseline for the "same" rows and
    // their own notifications are not recorded.
    item.setStatus(S::downloading);
    item.setSegments({seg});
    item.setHeaders({{"Referer", "r"}});
    std::vector<FieldMask> seen;
    auto sub = item.subscribe([&](FieldMask m) { seen.push_back(m); });
    r.change(item);
    if (r.expected == 0) {
      EXPECT_TRUE(seen.empty()) << r.what;
    } else {
      // Comparing the whole vector pins the number of calls as well as the bits: two separate
      // notifications would fail even if together they covered the same fields.
      EXPECT_EQ(seen, std::vector<FieldMask>{r.expected}) << r.what;
    }
  }
  // NaN is a change every time.
  DownloadItem item(baseRecord());
  int count = 0;
  auto sub = item.subscribe([&](FieldMask) { ++count; });
  item.setBytesPerSecond(nan);
  item.setBytesPerSecond(nan);
  EXPECT_EQ(count, 2);
}

TEST(DownloadItem, RecordRoundTripKeepsSavedFieldsAndResetsLiveOnes) {
  DownloadRecord r = baseRecord();
  r.mirrors = {url("https://m1.example/f"), url("https://m2.example/f")};
  r.destination = url("file:///tmp/dl/file.bin");
  r.status = S::paused;
  r.totalBytes = 1000;
  r.receivedBytes = 400;
  r.averageBytesPerSecond = 12.5;
  r.errorMessage = "boom";
  r.completedAt = Date{700000100.5};
  r.expectedSHA256 = "ab12";
  r.headers = Headers{{"Referer", "https://example.com/"}, {"Cookie", "a=b"}};

  DownloadItem item(r);
  // Live values are made non-zero so that the zeros checked on the second item prove a reset. They
  // also must not leak into record(), which still has to equal r.
  item.setBytesPerSecond(99);
  item.setActiveConnections(3);
  item.setConnectionLimit(4);
  item.setSegments({{0, 9, 5, true, 0}});
  item.setPeers(2);
  item.setSeeds(1);
  item.setUploadBytesPerSecond(7);
  item.setUploadedBytes(70);
  EXPECT_EQ(item.record(), r);  // headers complete, cookie included

  DownloadItem again(item.record());
  EXPECT_EQ(again.record(), r);
  EXPECT_EQ(again.bytesPerSecond(), 0);
  EXPECT_EQ(again.activeConnections(), 0);
  EXPECT_EQ(again.connectionLimit(), 0);
  EXPECT_TRUE(again.segments().empty());
  EXPECT_EQ(again.peers(), 0);
  EXPECT_EQ(again.seeds(), 0);
  EXPECT_EQ(again.uploadBytesPerSecond(), 0);
  EXPECT_EQ(again.uploadedBytes(), 0);

  // An empty header map is no headers at all, and back.
  DownloadRecord bare = baseRecord();
  // A present but empty map comes back from record() as absent, so this one input does not return
  // in the form it was given.
  bare.headers = Headers{};
  DownloadItem b(bare);
  EXPECT_TRUE(b.headers().empty());
  EXPECT_FALSE(b.record().headers);
  EXPECT_TRUE(DownloadItem(b.record()).headers().empty());
}

TEST(Uuid, RandomVersionFourUpperCaseTextAndParsing) {
  Uuid a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  std::string t = a.text();
  // Asserts instead of expecting, since the fixed indexes below need the full length.
  ASSERT_EQ(t.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version; index 19 opens
  // the fourth, where the variant bits 10xx allow only 8, 9, A or B.
  EXPECT_EQ(t[14], '4');
  EXPECT_NE(std::string("89AB").find(t[19]), std::string::npos);
  for (char c : t) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << t;
  EXPECT_EQ(Uuid::parse(t), a);
  std::string lower = t;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(Uuid::parse(lower), a);
  // In order: empty, one digit short, the right length of 36 but without hyphens, a non-hex
  // letter, and an underscore where the last hyphen belongs.
  for (const char* bad :
       {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C495A93FC0C247A3E6E5F0000",
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelto
