// test-labels: threaded
#include "engine/Downloader.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DelayedCancel.hpp"
#include "engine/Checksum.hpp"
#include "FaultServer.hpp"
#include "engine/ResumeStore.hpp"
#include "ScratchDir.hpp"
#include "engine/TransferError.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::FaultServer;
using test::readFile;
using Clock = std::chrono::steady_clock;

// The temporary stream is destroyed at the end of the statement, so the text has reached the file
// by the time the function returns.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Tests vary only these three arguments; the rest stay fixed, so that a difference between two
// runs comes from the connection count, the expected digest or the resume switch.
DownloadOptions options(int64_t connections = 4, std::optional<std::string> sha256 = {},
                        bool resume = true) {
  return DownloadOptions(connections, 65536, 3, 5, {}, DownloadOptions::defaultUserAgent, true,
                         resume, std::move(sha256));
}

// The optional from the parser is dereferenced unchecked, so the text must be a valid URL.
Url url(const std::string& text) {
  return *Url::parse(text);
}

// One download's outcome with what it reported on the way.
struct Outcome {
  // After fetch() returns, exactly one of result and error is set: result when the download
  // returned, error when it threw a TransferError.
  std::optional<DownloadResult> result;
  std::optional<TransferError> error;
  // Holds one entry per start callback, in order, so a test can check how often a start was
  // reported as well as under which path.
  std::vector<fs::path> started;
  double seconds = 0;

  // Needs a set result holding a file URL, so tests call it only after EXPECT_OK has passed.
  fs::path destination() const { return *result->destination.filePath(); }
  bool cancelled() const { return error && error->isCancelled(); }
};

// Runs one download to its end on the calling thread and turns a TransferError into a value, so
// that tests can inspect cancellation and failure like success. An exception of another type
// passes through and fails the test. The caller supplies the Downloader because a test that
// cancels needs to reach it from a callback or another thread.
Outcome fetch(Downloader& d, const std::string& link, const fs::path& to,
              std::vector<Url> mirrors = {},
              std::function<void(const DownloadProgress&)> progress = {},
              std::function<void(const fs::path&)> onStart = {}) {
  Outcome out;
  auto t0 = Clock::now();
  try {
    out.result = d.download(
        url(link), mirrors, to,
        [&](const fs::path& dest, const RemoteInfo&) {
          // The path is recorded before the test's own hook runs, so it is kept whatever the hook
          // then does to the folder.
          out.started.push_back(dest);
          if (onStart) onStart(dest);
        },
        progress);
  } catch (const TransferError& e) {
    out.error = e;
  }
  // Measured after the try block, so a failed or cancelled download gets its duration too.
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

// For downloads that nobody cancels: the Downloader lives only for this call. Two calls therefore
// share nothing in the Downloader object itself, which the resume and concurrency tests rely on.
Outcome fetch(const DownloadOptions& o, const std::string& link, const fs::path& to) {
  Downloader d(o);
  return fetch(d, link, to);
}

// Computes the reference digest from the server's content generator rather than from a downloaded
// file, so a transfer error cannot slip into the expected value. Tests pass seed 1, the same seed
// they give to fileMatches(). The return value is built before the scratch directory is destroyed,
// so the file still exists while it is hashed.
std::string digestOf(uint64_t seed, int64_t size) {
  test::ScratchDir dir;
  writeFile(dir.path() / "f", FaultServer::expectedContent(seed, 0, size));
  return Checksum::sha256(dir.path() / "f");
}

// Expands to ASSERT_TRUE despite its name: a failure returns from the enclosing function, which
// protects the later dereferences of result. It therefore fits only functions returning void, and
// any thread must be joined before it is used.
#define EXPECT_OK(o) \
  ASSERT_TRUE((o).result) << ((o).error ? (o).error->description() : std::string("no result"))

TEST(Downloader, DestinationChoice) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    // Receives the path the download would take in an empty folder and places the obstacle there
    // or beside it.
    std::function<void(const fs::path& d)> setup;
    const char* expectedName;
    const char* untouched;  // a file of the setup that must keep its content "theirs"
  };
  // A name counts as taken when either the final path or its ".part" neighbour is occupied. The
  // dangling link is the subtle case: fs::exists() follows links and reports false for it, so a
  // plain existence test would treat the name as free.
  const Case cases[] = {
      {"free name", [](const fs::path&) {}, "f.bin", nullptr},
      {"existing file", [](const fs::path& d) { writeFile(d, "theirs"); }, "f (1).bin", "f.bin"},
      {"another program's part file",
       [](const fs::path& d) { writeFile(d.string() + ".part", "theirs"); }, "f (1).bin",
       "f.bin.part"},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d.string() + ".gone", d); },
       "f (1).bin", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    c.setup(dir.path() / "f.bin");
    // Server settings and logs are addressed by scenario, so a fresh one for each case keeps the
    // cases independent.
    std::string link = server.url(FaultServer::uniqueScenario(), "f.bin", "size=300000");
    Outcome o = fetch(options(), link, dir.path());
    EXPECT_OK(o);
    EXPECT_EQ(o.destination(), dir.path() / c.expectedName);
    // Comparing the whole vector checks that the start was reported once, and with the numbered
    // name rather than with the first name tried.
    EXPECT_EQ(o.started, std::vector<fs::path>{dir.path() / c.expectedName});
    EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, 300000));
    if (c.untouched) {
      EXPECT_EQ(readFile(dir.path() / c.untouched), "theirs");
    }
    // The working files carry the chosen name. In the part-file case this looks for "f
    // (1).bin.part", while the foreign "f.bin.part" must still be there.
    EXPECT_FALSE(fs::exists(dir.path() / (std::string(c.expectedName) + ".part")));
    EXPECT_FALSE(fs::exists(dir.path() / (std::string(c.expectedName) + ".zelto")));
  }
}

// A first download is paused part-way; a second Downloader then starts the same URL.
TEST(Downloader, SecondStartAfterAPause) {
  auto& server = FaultServer::instance();
  const int64_t size = 4 << 20;
  struct Case {
    const char* what;
    const char* knobsBetween;  // set on the scenario before the second start
    bool resume;               // the second start's option
    // Whether saved bytes are expected to be reused. It differs from the option above when the
    // ETag changes: resuming is allowed, but the old bytes belong to other content.
    bool resumes;
  };
  const Case cases[] = {
      {"same file", "", true, true},
      {"ETag changed", "etag=%22other%22", true, false},
      {"resume switched off", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    std::string scenario = FaultServer::uniqueScenario();
    // Through a redirect: the record names the URL as given.
    std::string link = server.url(scenario, "big.bin", "redirect=1&size=" + std::to_string(size));
    // The limit keeps the transfer running long enough for the cancel to land before the last
    // byte.
    server.set(scenario, "rate=2000000");

    Downloader first(options());
    // The cancel comes from inside the progress callback at 1048576 of 4194304 bytes. Later
    // reports also meet the condition, so cancel() has to tolerate being called again.
    Outcome paused = fetch(first, link, dir.path(), {}, [&](const DownloadProgress& p) {
      if (p.receivedBytes >= size / 4) first.cancel();
    });
    ASSERT_TRUE(paused.cancelled()) << (paused.error ? paused.error->description() : "done");
    const fs::path d = dir.path() / "big.bin";
    ASSERT_EQ(paused.started, std::vector<fs::path>{d});
    auto record = ResumeStore::load(d.string() + ".zelto");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, link);
    // Each segment contributes the distance from its start to its current offset: one with start
    // 1000 and current 5000 adds 4000. The sum is what the second start must report as resumed, to
    // the byte.
    int64_t saved = 0;
    for (const auto& s : record->segments) saved += s.current - s.start;
    EXPECT_GT(saved, 0);

    // The separator is added only when another setting follows, giving "unset=rate" alone or
    // "unset=rate&etag=%22other%22".
    server.set(scenario, std::string("unset=rate") + (*c.knobsBetween ? "&" : "") + c.knobsBetween);
    Outcome again = fetch(options(4, {}, c.resume), link, dir.path());
    EXPECT_OK(again);
    // Even when the old bytes are unusable, the second start takes over the name of the paused
    // attempt instead of moving on to "big (1).bin".
    EXPECT_EQ(again.started, std::vector<fs::path>{d});
    EXPECT_EQ(again.destination(), d);
    EXPECT_TRUE(FaultServer::fileMatches(d, 1, size));
    EXPECT_EQ(again.result->resumedFrom, c.resumes ? saved : 0);
    // Reused and newly fetched bytes add up to the file size, so a start from zero must count all
    // 4194304 bytes in this session.
    EXPECT_EQ(again.result->bytesThisSession, size - again.result->resumedFrom);
    EXPECT_FALSE(fs::exists(d.string() + ".part"));
    EXPECT_FALSE(fs::exists(d.string() + ".zelto"));
  }
}

TEST(Downloader, SingleStreamWhenOnlyTheProbeGetsARange) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  const int64_t size = 700000;
  std::string link = server.url(FaultServer::uniqueScenario(), "f.bin",
                                "range=probe_only&size=" + std::to_string(size));
  testing::internal::CaptureStderr();
  Outcome o = fetch(options(4), link, dir.path());
  // The capture is closed before the first assertion that could return early; Google Test allows
  // only one stderr capture at a time, so a leftover one would break a later test.
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_OK(o);
  EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, size));
  const std::string warn =
      "[WRN] server passed the range probe but ignored ranges; retrying as a single stream\n";
  size_t at = log.find(warn);
  EXPECT_NE(at, std::string::npos) << log;
  // Searching from one past the first match finds a repeat. If the first search failed, npos + 1
  // wraps to 0 and this search finds nothing either, so only the expectation above reports the
  // problem.
  EXPECT_EQ(log.find(warn, at + 1), std::string::npos) << "logged twice: " << log;
  EXPECT_EQ(o.result->mirrorsUsed, 1);
  EXPECT_FALSE(fs::exists(o.destination().string() + ".zelto"));
}

TEST(Downloader, UnknownSizeEndsAtWhatArrived) {
  auto& server = FaultServer::instance();
  for (const char* knobs : {"range=ignore&len=none", "range=ignore&len=chunked"}) {
    SCOPED_TRACE(knobs);
    test::ScratchDir dir;
    std::string link =
        server.url(FaultServer::uniqueScenario(), "f.bin", std::string(knobs) + "&size=500001");
    Outcome o = fetch(options(8), link, dir.path());
    EXPECT_OK(o);
    // With no announced length, the end of the body is the only sign of the size, so this count
    // has to come from the bytes received.
    EXPECT_EQ(o.result->bytes, 500001);
    EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, 500001));
  }
}

TEST(Downloader, ExpectedChecksum) {
  auto& server = FaultServer::instance();
  const int64_t size = 400000;
  const std::string digest = digestOf(1, size);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper() is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = digest;
  // Changes just the first digit and keeps it a hex digit, so the case fails on the comparison and
  // not on the format.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::string expected;
    bool matches;
  };
  // Letter case is ignored in the comparison, but surrounding space is not trimmed: a correct
  // digest with a leading blank is a mismatch.
  const Case cases[] = {{digest, true}, {upper, true}, {" " + digest, false}, {wrong, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("expected \"" + c.expected + "\"");
    test::ScratchDir dir;
    std::string link =
        server.url(FaultServer::uniqueScenario(), "f.bin", "size=" + std::to_string(size));
    Outcome o = fetch(options(4, c.expected), link, dir.path());
    const fs::path d = dir.path() / "f.bin";
    if (c.matches) {
      EXPECT_OK(o);
      EXPECT_EQ(o.result->sha256, digest);
      EXPECT_TRUE(FaultServer::fileMatches(d, 1, size));
      continue;
    }
    ASSERT_TRUE(o.error);
    std::string lowered = c.expected;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The error carries the expected digest in lower case next to the computed one. The leading
    // blank of the third case survives, since tolower() leaves it unchanged.
    EXPECT_EQ(*o.error->downloadError(), DownloadError::checksumMismatch(lowered, digest));
    // The bytes stay for inspection; nothing claims they are resumable.
    EXPECT_TRUE(FaultServer::fileMatches(d.string() + ".part", 1, size));
    EXPECT_FALSE(fs::exists(d.string() + ".zelto"));
    EXPECT_FALSE(fs::exists(d));
  }
}

TEST(Downloader, FileThatAppearsAtTheTargetIsKept) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  std::string link = server.url(FaultServer::uniqueScenario(), "f.bin", "size=300000");
  Downloader d(options());
  // The start hook runs after the name is chosen and before the file is complete, so "theirs"
  // occupies the target in between. The download has to pick its final name again, which is why
  // the result's destination can differ from the path reported at the start.
  Outcome o =
      fetch(d, link, dir.path(), {}, {}, [](const fs::path& dest) { writeFile(dest, "theirs"); });
  EXPECT_OK(o);
  EXPECT_EQ(o.destination(), dir.path() / "f (1).bin");
  EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, 300000));
  EXPECT_EQ(readFile(dir.path() / "f.bin"), "theirs");
}

TEST(Downloader, CancelBeforeTheTransferEndsAtOnce) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    const char* knobs;        // of the primary
    const char* mirrorKnobs;  // a mirror on 127.0.0.2, or none
    const char* heldBy;       // the host that holds the request at the cancel
  };
  const Case cases[] = {
      {"before the start", "", nullptr, nullptr},
      {"during the probe", "ttfb=20", nullptr, "127.0.0.1:"},
      {"during the mirror check", "", "ttfb=20", "127.0.0.2:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    std::string scenario = FaultServer::uniqueScenario();
    std::string link = server.url(scenario, "f.bin", std::string("size=300000&") + c.knobs);
    std::vector<Url> mirrors;
    if (c.mirrorKnobs) {
      // The mirror shares the primary's scenario, so one log covers both hosts and the local
      // address tells them apart.
      mirrors.push_back(url(
          server.url(scenario, "f.bin", std::string("size=300000&") + c.mirrorKnobs, "127.0.0.2")));
    }
    Downloader d(options());
    // Declared after the Downloader and therefore destroyed before it, because its callback holds
    // a reference to it.
    std::optional<test::DelayedCancel> canceller;
    if (!c.heldBy) {
      // A cancel issued before download() must still count; the call may not reset it on entry.
      d.cancel();
    } else {
      canceller.emplace([&] { d.cancel(); },
                        [&] {
                          // The cancel waits for an entry on the chosen host without an end time,
                          // meaning that the request has arrived and is still open. A fixed delay
                          // could hit another phase. The colon in the prefix ends the host part,
                          // so a longer address cannot match.
                          for (const auto& e : server.log(scenario)) {
                            const std::string local = e["local"];
                            if (local.starts_with(c.heldBy) && e["t_end"].is_null()) return true;
                          }
                          return false;
                        });
    }
    Outcome o = fetch(d, link, dir.path(), mirrors);
    // Time is counted from the cancel where there was a canceller. In the first case the cancel
    // precedes the call, so the whole call counts.
    const double afterCancel = canceller ? canceller->secondsSinceCancel() : o.seconds;
    EXPECT_TRUE(o.cancelled()) << (o.error ? o.error->description() : "finished");
    EXPECT_LT(afterCancel, 2.0);
    // Stopped before the claim: nothing reserved, nothing reported.
    EXPECT_TRUE(o.started.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(Downloader, CancelDuringTheChecksumKeepsTheFileVerifiable) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  const int64_t size = 3 << 20;
  std::string scenario = FaultServer::uniqueScenario();
  std::string link = server.url(scenario, "f.bin", "size=" + std::to_string(size));
  const std::string digest = digestOf(1, size);

  Downloader first(options(4, digest));
  // The last report comes when every byte is on disk; the checksum runs next.
  Outcome o = fetch(first, link, dir.path(), {}, [&](const DownloadProgress& p) {
    if (p.receivedBytes == size) first.cancel();
  });
  ASSERT_TRUE(o.cancelled()) << (o.error ? o.error->description() : "finished");
  const fs::path d = dir.path() / "f.bin";
  EXPECT_FALSE(fs::exists(d));
  EXPECT_TRUE(FaultServer::fileMatches(d.string() + ".part", 1, size));

  // Starts the request log afresh, so the count at the end covers only the second attempt.
  server.reset(scenario);
  Outcome again = fetch(options(4, digest), link, dir.path());
  EXPECT_OK(again);
  EXPECT_EQ(again.destination(), d);
  // All bytes are taken from the part file, yet the digest is still computed and reported, so a
  // resumed complete file does not skip verification.
  EXPECT_EQ(again.result->bytesThisSession, 0);
  EXPECT_EQ(again.result->sha256, digest);
  // Only the probe went to the server.
  EXPECT_EQ(server.settledLog(scenario).size(), 1u);
}

TEST(Downloader, SameUrlTwiceIntoOneFolder) {
  auto& server = FaultServer::instance();
  const int64_t size = 2 << 20;
  for (bool afterPause : {false, true}) {
    SCOPED_TRACE(afterPause ? "a paused attempt left its record" : "fresh folder");
    test::ScratchDir dir;
    std::string scenario = FaultServer::uniqueScenario();
    std::string link = server.url(scenario, "f.bin", "size=" + std::to_string(size));
    if (afterPause) {
      server.set(scenario, "rate=4000000");
      Downloader first(options(2));
      Outcome paused = fetch(first, link, dir.path(), {}, [&](const DownloadProgress& p) {
        if (p.receivedBytes >= size / 4) first.cancel();
      });
      ASSERT_TRUE(paused.cancelled());
      ASSERT_TRUE(fs::exists(dir.path() / "f.bin.zelto"));
    }
    // The limit makes the two downloads overlap, so they really compete for the same name.
    server.set(scenario, "rate=4000000");
    Outcome a, b;
    // Only this thread writes b, and the main thread reads it only after the join. The join also
    // precedes EXPECT_OK, because an early return with a joinable thread would terminate the
    // program.
    std::thread other([&] { b = fetch(options(2), link, dir.path()); });
    a = fetch(options(2), link, dir.path());
    other.join();
    EXPECT_OK(a);
    EXPECT_OK(b);
    std::set<fs::path> names{a.destination(), b.destination()};
    // Either download may win the plain name, so the two destinations are compared as a set.
    EXPECT_EQ(names, (std::set<fs::path>{dir.path() / "f.bin", dir.path() / "f (1).bin"}));
    for (const auto& p : names) EXPECT_TRUE(FaultServer::fileMatches(p, 1, size));
    // Only the one that kept the name could resume.
    const Outcome& renamed = a.destination() == dir.path() / "f.bin" ? b : a;
    const Outcome& kept = a.destination() == dir.path() / "f.bin" ? a : b;
    EXPECT_EQ(renamed.result->resumedFrom, 0);
    if (afterPause) {
      EXPECT_GT(kept.result->resumedFrom, 0);
    }
  }
}

TEST(Downloader, GoodMirrorServesPartOfTheBytes) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  const int64_t size = 4 << 20;
  std::string scenario = FaultServer::uniqueScenario();
  std::string knobs = "size=" + std::to_string(size);
  std::string link = server.url(scenario, "f.bin", knobs);
  Url mirror = url(server.url(scenario, "f.bin", knobs, "127.0.0.2"));
  Downloader d(options(4));
  Outcome o = fetch(d, link, dir.path(), {mirror});
  EXPECT_OK(o);
  // The count includes the primary: one mirror in use gives 2, while the single-stream test above
  // expects 1.
  EXPECT_EQ(o.result->mirrorsUsed, 2);
  EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, size));
  // Sums the body bytes sent from the mirror's address. Checking the mirror already costs 3 *
  // 16384 + 1 = 49153 bytes, so only a larger sum proves that it delivered part of the file.
  int64_t fromMirror = 0;
  for (const auto& entry : server.settledLog(scenario)) {
    const std::string local = entry["local"];
    if (local.starts_with("127.0.0.2:")) fromMirror += entry["body_bytes"].get<int64_t>();
  }
  // More than the probe and the three sampled windows.
  EXPECT_GT(fromMirror, 3 * 16384 + 1);
}

}  // namespace
}  // namespace zelto
