/*
 * Exercises the sampling in HTTPProbe and the mirror selection in MirrorCheck over real HTTP
 * requests to one shared FaultServer. A typical test builds URLs whose query knobs shape the
 * replies, probes the primary, and passes the result with mirror URLs through check(), which
 * returns the accepted mirrors together with the captured stderr. The assertions then compare
 * both, and often the server's request log as well. Logs are kept per scenario, so a test takes a
 * fresh scenario for each set of requests it wants to count separately.
 */
#include "engine/MirrorCheck.hpp"

// test-labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DelayedCancel.hpp"
#include "FaultServer.hpp"
#include "engine/HTTPProbe.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using test::FaultServer;

FaultServer& server() {
  return FaultServer::instance();
}

// Dereferences the parse result directly, so it is only for text that is known to parse.
Url url(const std::string& text) {
  return *Url::parse(text);
}

DownloadOptions quickOptions() {
  DownloadOptions o;
  o.requestTimeout = 10;
  return o;
}

RemoteInfo probed(const std::string& u, const DownloadOptions& o = quickOptions()) {
  return HTTPProbe::probe(url(u), {}, o);
}

struct Checked {
  std::vector<MirrorCheck::Accepted> accepted;
  std::string log;
};

// Runs the mirror check with stderr captured, because the warnings are part of the expected
// result. An exception passes through to the caller, and the log is lost with it, since it lives
// in the local result.
Checked check(const RemoteInfo& primary, const std::vector<std::string>& mirrors,
              const DownloadOptions& o = quickOptions(),
              std::shared_ptr<CancelToken> cancel = nullptr) {
  std::vector<Url> urls;
  for (auto& m : mirrors) urls.push_back(url(m));
  testing::internal::CaptureStderr();
  Checked c;
  try {
    c.accepted = MirrorCheck::run(primary, urls, o, cancel);
  } catch (...) {
    // The capture must be ended before rethrowing: GoogleTest allows one stderr capture at a time,
    // so a capture left open would abort the next call to check().
    c.log = testing::internal::GetCapturedStderr();
    throw;
  }
  c.log = testing::internal::GetCapturedStderr();
  return c;
}

const std::string sizeWarning = "[WRN] mirror skipped, size or range support differs: ";
const std::string bytesWarning = "[WRN] mirror skipped, sampled bytes differ from the primary: ";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(MirrorCheckFingerprint, SamplesEveryWindowWithItsOwnRange) {
  auto s = FaultServer::uniqueScenario();
  DownloadOptions o = quickOptions();
  // A Range header from the caller must not reach the server. The comparisons below expect a
  // single Range value per request, so sending it alongside the window's own range would fail as
  // well.
  o.headers = {{"Range", "bytes=1-2"}};
  const int64_t total = 200000;
  std::string print =
      HTTPProbe::fingerprint(url(server().url(s, "f", "size=200000&seed=4")), total, {}, o);
  std::string expected;
  // The fingerprint is the raw sampled bytes joined in window order, not a digest. Both ends of a
  // window are inclusive, hence the + 1: 0 to 16383 is 16384 bytes. For 200000 bytes the windows
  // start at 0, at 100000 and at 200000 - 16384 = 183616.
  for (auto& w : HTTPProbe::sampleRanges(total)) {
    expected += FaultServer::expectedContent(4, w.first, w.last - w.first + 1);
  }
  EXPECT_EQ(print, expected);
  json log = server().settledLog(s);
  // Fatal on a mismatch, because the lines below index three entries.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(FaultServer::headerValues(log[0], "Range"), std::vector<std::string>{"bytes=0-16383"});
  EXPECT_EQ(FaultServer::headerValues(log[1], "Range"),
            std::vector<std::string>{"bytes=100000-116383"});
  EXPECT_EQ(FaultServer::headerValues(log[2], "Range"),
            std::vector<std::string>{"bytes=183616-199999"});

  // Nothing to sample: no request.
  auto empty = FaultServer::uniqueScenario();
  EXPECT_EQ(HTTPProbe::fingerprint(url(server().url(empty, "f")), 0, {}, o), "");
  EXPECT_TRUE(server().settledLog(empty).empty());
}

TEST(MirrorCheckFingerprint, RejectsRepliesThatDoNotFitTheWindow) {
  struct Case {
    const char* what;
    const char* knobs;
    // The status carried by the expected error. A reply that does not fit its window is reported
    // as badStatus even when the server answered 206.
    int64_t status;
  };
  const Case cases[] = {
      {"ranges ignored", "size=67108864&range=ignore", 200},
      {"wrong start", "size=200000&range=wrong_start&offset=7", 206},
      {"short", "size=200000&range=cap&cap=100", 206},
      {"too long", "size=200000&len=longer&extra=5000", 206},
      {"no Content-Range", "size=200000&range=no_content_range", 206},
      {"error status", "status=500", 500},
  };
  for (auto& c : cases) {
    auto s = FaultServer::uniqueScenario();
    try {
      HTTPProbe::fingerprint(url(server().url(s, "f", c.knobs)), 200000, {}, quickOptions());
      ADD_FAILURE() << c.what;
    } catch (const TransferError& e) {
      // A TransferError may carry no DownloadError, in which case the pointer is null; the fatal
      // assertion keeps the next line from dereferencing it.
      ASSERT_NE(e.downloadError(), nullptr) << c.what << ": " << e.description();
      EXPECT_EQ(*e.downloadError(), DownloadError::badStatus(c.status)) << c.what;
    }
    // A server that ignores ranges costs no memory and little traffic.
    for (auto& entry : server().settledLog(s)) {
      // The limit is 16 MiB, while the first case serves 64 MiB, so reading that body to its end
      // would fail here.
      EXPECT_LT(entry.at("body_bytes").get<int64_t>(), 16 << 20) << c.what;
    }
  }
}

TEST(MirrorCheck, AcceptsMatchingMirrorsInTheOrderGiven) {
  const std::string same = "size=300000&seed=5";
  auto primaryURL = server().url(FaultServer::uniqueScenario(), "p.bin", same);
  RemoteInfo primary = probed(primaryURL);
  ASSERT_EQ(primary.totalSize, 300000);
  auto target = FaultServer::uniqueScenario();
  std::string to =
      "127.0.0.3:" + std::to_string(server().port()) + "/s/" + target + "/moved.bin?" + same;
  // The first mirror is the slowest; a redirecting one is fetched from its target.
  auto slow = server().url(FaultServer::uniqueScenario(), "m1.bin", same + "&ttfb=1", "127.0.0.2");
  auto fast = server().url(FaultServer::uniqueScenario(), "m2.bin", same, "127.0.0.3");
  std::string escaped;
  for (char ch : to) {
    // Escapes the characters that would split the nested URL, so that it stays one value of
    // redirect_to. "?size=300000&seed=5" becomes "%3Fsize%3D300000%26seed%3D5"; with a bare "&",
    // seed=5 would become a knob of the redirecting mirror instead.
    escaped += ch == '?' ? "%3F" : ch == '&' ? "%26" : ch == '=' ? "%3D" : std::string(1, ch);
  }
  auto moved =
      server().url(FaultServer::uniqueScenario(), "m3.bin", "redirect_to=" + escaped, "127.0.0.2");
  // The slow mirror is listed first and again last. Results collected in order of completion would
  // put it in the wrong place, and dropping duplicates would lose the fourth entry.
  Checked c = check(primary, {slow, fast, moved, slow});
  // The same file everywhere: each mirror's probe saw the primary's validators.
  const auto& e = primary.etag;
  const auto& lm = primary.lastModified;
  // In each entry the URL to fetch from comes first and the URL as given second. They differ only
  // for the redirecting mirror.
  std::vector<MirrorCheck::Accepted> expected = {{url(slow), url(slow), e, lm},
                                                 {url(fast), url(fast), e, lm},
                                                 {url("http://" + to), url(moved), e, lm},
                                                 {url(slow), url(slow), e, lm}};
  EXPECT_EQ(c.accepted, expected);
  EXPECT_EQ(c.log, "");
}

TEST(MirrorCheck, SkipsMirrorsWithTheirWarnings) {
  auto primaryURL = server().url(FaultServer::uniqueScenario(), "p.bin", "size=300000&seed=5");
  RemoteInfo primary = probed(primaryURL);
  auto mirror = [](const std::string& knobs) {
    return server().url(FaultServer::uniqueScenario(), "m.bin", knobs, "127.0.0.2");
  };
  auto good = mirror("size=300000&seed=5");
  auto otherSize = mirror("size=300001&seed=5");
  auto noRanges = mirror("size=300000&seed=5&range=ignore");
  auto unreachable = std::string("http://127.0.0.1:1/m.bin");
  auto failing = mirror("status=404");
  // Size and seed equal the primary's, so this mirror passes the size comparison and only the
  // sampled bytes can give it away.
  auto otherBytes = mirror("size=300000&seed=5&variant=6&variant_at=150000");
  // Answers the probe like a good mirror but does not honour the sample requests. That counts as
  // differing bytes, not as missing range support.
  auto ignoresSamples = mirror("size=300000&seed=5&range=probe_only");
  Checked c =
      check(primary, {otherSize, good, noRanges, unreachable, failing, otherBytes, ignoresSamples});
  EXPECT_EQ(c.accepted, (std::vector<MirrorCheck::Accepted>{
                            {url(good), url(good), primary.etag, primary.lastModified}}));
  // A mirror that cannot be reached or answers 404 gets the size warning too. The newline in the
  // searched text pins the end of the URL, so nothing may follow it in the message.
  for (auto& m : {otherSize, noRanges, unreachable, failing}) {
    EXPECT_EQ(count(c.log, sizeWarning + m + "\n"), 1u) << m << "\n" << c.log;
  }
  for (auto& m : {otherBytes, ignoresSamples}) {
    EXPECT_EQ(count(c.log, bytesWarning + m + "\n"), 1u) << m << "\n" << c.log;
  }
  // Four size warnings and two byte warnings; a seventh would mean that the good mirror was
  // reported or one was reported twice.
  EXPECT_EQ(count(c.log, "[WRN]"), 6u) << c.log;
}

TEST(MirrorCheck, APrimaryThatCannotBeSampledRejectsEveryMirror) {
  auto primaryURL =
      server().url(FaultServer::uniqueScenario(), "p.bin", "size=300000&seed=5&range=probe_only");
  RemoteInfo primary = probed(primaryURL);
  // Without range support the check would not run at all, and the test would say nothing about
  // failed samples of the primary.
  ASSERT_TRUE(primary.acceptsRanges);
  auto good =
      server().url(FaultServer::uniqueScenario(), "m.bin", "size=300000&seed=5", "127.0.0.2");
  auto otherSize = server().url(FaultServer::uniqueScenario(), "m.bin", "size=7", "127.0.0.2");
  Checked c = check(primary, {good, otherSize});
  EXPECT_TRUE(c.accepted.empty());
  // The warnings follow the order of the mirrors, not the stage that rejected them: the byte
  // warning, found later in the process, still comes before the size warning.
  EXPECT_EQ(c.log, bytesWarning + good + "\n" + sizeWarning + otherSize + "\n");
}

TEST(MirrorCheck, RunsOnlyForAKnownSizeWithRanges) {
  auto mirrorScenario = FaultServer::uniqueScenario();
  auto m = server().url(mirrorScenario, "m.bin", "", "127.0.0.2");
  RemoteInfo ranged = probed(server().url(FaultServer::uniqueScenario(), "p.bin"));
  // Each copy spoils one condition of an otherwise usable primary, so no other field can explain
  // the early end.
  RemoteInfo noRanges = ranged;
  noRanges.acceptsRanges = false;
  RemoteInfo unknown = ranged;
  unknown.totalSize.reset();
  RemoteInfo empty = ranged;
  empty.totalSize = 0;
  for (auto& primary : {noRanges, unknown, empty}) {
    Checked c = check(primary, {m});
    EXPECT_TRUE(c.accepted.empty());
    EXPECT_EQ(c.log, "");
  }
  EXPECT_TRUE(check(ranged, {}).accepted.empty());
  // The mirror's scenario saw no request in any of the calls above, so the conditions are tested
  // before a mirror is probed.
  EXPECT_TRUE(server().settledLog(mirrorScenario).empty());
}

TEST(MirrorCheck, CookieStaysWithThePrimaryHost) {
  auto primaryScenario = FaultServer::uniqueScenario();
  auto mirrorScenario = FaultServer::uniqueScenario();
  DownloadOptions o = quickOptions();
  o.headers = {{"Cookie", "sid=secret"}, {"Authorization", "Bearer secret"}};
  RemoteInfo primary = probed(server().url(primaryScenario, "p.bin", "size=300000"), o);
  auto m = server().url(mirrorScenario, "m.bin", "size=300000", "127.0.0.2");
  Checked c = check(primary, {m}, o);
  EXPECT_EQ(c.accepted.size(), 1u);
  json primaryLog = server().settledLog(primaryScenario),
       mirrorLog = server().settledLog(mirrorScenario);
  EXPECT_EQ(primaryLog.size(), 4u);  // the probe and three samples
  for (auto& e : primaryLog) {
    EXPECT_EQ(FaultServer::headerValues(e, "Cookie"), std::vector<std::string>{"sid=secret"});
  }
  EXPECT_EQ(mirrorLog.size(), 4u);
  for (auto& e : mirrorLog) {
    // rfind with position 0 is a prefix test; it confirms that the request arrived at the mirror's
    // address.
    EXPECT_EQ(e.at("local").get<std::string>().rfind("127.0.0.2:", 0), 0u);
    EXPECT_TRUE(FaultServer::headerValues(e, "Cookie").empty());
    EXPECT_TRUE(FaultServer::headerValues(e, "Authorization").empty());
  }
}

TEST(MirrorCheck, CancelEndsTheCheckAtOnce) {
  RemoteInfo primary = probed(server().url(FaultServer::uniqueScenario(), "p.bin"));
  const std::string s = FaultServer::uniqueScenario();
  std::vector<std::string> mirrors;
  for (int i = 0; i < 3; ++i) {
    mirrors.push_back(server().url(s, "m" + std::to_string(i) + ".bin", "hold_head", "127.0.0.2"));
  }
  auto token = CancelToken::make();
  // The callback waits until the server holds at least one reply, which ties the cancel to a
  // request in flight rather than to a guessed delay.
  test::DelayedCancel cancel(token, [&] { server().waitFor(s, "held>=1"); });
  std::optional<DownloadError> error;
  try {
    check(primary, mirrors, quickOptions(), token);
  } catch (const TransferError& e) {
    if (e.downloadError()) error = *e.downloadError();
  }
  EXPECT_EQ(error, DownloadError::cancelled());
  // The server still held every mirror's head: the cancel ended the waits.
  json log = server().settledLog(s);
  // Keeps the loop below from passing on an empty log. The number of entries is left open, as only
  // one held request is waited for.
  EXPECT_FALSE(log.empty());
  for (const auto& e : log) EXPECT_TRUE(FaultServer::leftDuringHold(e)) << e.dump();
}

}  // namespace
}  // namespace zelto
