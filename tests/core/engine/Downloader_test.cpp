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
#include "FaultServer.hpp"
#include "ScratchDir.hpp"
#include "engine/Checksum.hpp"
#include "engine/ResumeStore.hpp"
#include "engine/TransferError.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::FaultServer;
using test::readFile;

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

DownloadOptions options(int64_t connections = 4, std::optional<std::string> sha256 = {},
                        bool resume = true) {
  return DownloadOptions(connections, 65536, 3, 5, {}, DownloadOptions::defaultUserAgent, true,
                         resume, std::move(sha256));
}

Url url(const std::string& text) {
  return *Url::parse(text);
}

// One download's outcome with what it reported on the way.
struct Outcome {
  std::optional<DownloadResult> result;
  std::optional<TransferError> error;
  std::vector<fs::path> started;

  fs::path destination() const { return *result->destination.filePath(); }
  bool cancelled() const { return error && error->isCancelled(); }
};

Outcome fetch(Downloader& d, const std::string& link, const fs::path& to,
              std::vector<Url> mirrors = {},
              std::function<void(const DownloadProgress&)> progress = {},
              std::function<void(const fs::path&)> onStart = {}) {
  Outcome out;
  try {
    out.result = d.download(
        url(link), mirrors, to,
        [&](const fs::path& dest, const RemoteInfo&) {
          out.started.push_back(dest);
          if (onStart) onStart(dest);
        },
        progress);
  } catch (const TransferError& e) {
    out.error = e;
  }
  return out;
}

Outcome fetch(const DownloadOptions& o, const std::string& link, const fs::path& to) {
  Downloader d(o);
  return fetch(d, link, to);
}

std::string digestOf(uint64_t seed, int64_t size) {
  test::ScratchDir dir;
  writeFile(dir.path() / "f", FaultServer::expectedContent(seed, 0, size));
  return Checksum::sha256(dir.path() / "f");
}

#define EXPECT_OK(o) \
  ASSERT_TRUE((o).result) << ((o).error ? (o).error->description() : std::string("no result"))

TEST(Downloader, DestinationChoice) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    std::function<void(const fs::path& d)> setup;
    const char* expectedName;
    const char* untouched;  // a file of the setup that must keep its content
  };
  // JSON, but no record of Zelto's.
  static const std::string theirs = R"({"notes":"theirs"})";
  const Case cases[] = {
      {"free name", [](const fs::path&) {}, "f.bin", nullptr},
      {"existing file", [](const fs::path& d) { writeFile(d, theirs); }, "f (1).bin", "f.bin"},
      {"another program's part file",
       [](const fs::path& d) { writeFile(d.string() + ".part", theirs); }, "f (1).bin",
       "f.bin.part"},
      {"the user's own f.bin.zelto",
       [](const fs::path& d) { writeFile(d.string() + ".zelto", theirs); }, "f (1).bin",
       "f.bin.zelto"},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d.string() + ".gone", d); },
       "f (1).bin", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    c.setup(dir.path() / "f.bin");
    std::string link = server.url(FaultServer::uniqueScenario(), "f.bin", "size=300000");
    Outcome o = fetch(options(), link, dir.path());
    EXPECT_OK(o);
    EXPECT_EQ(o.destination(), dir.path() / c.expectedName);
    EXPECT_EQ(o.started, std::vector<fs::path>{dir.path() / c.expectedName});
    EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, 300000));
    if (c.untouched) {
      EXPECT_EQ(readFile(dir.path() / c.untouched), theirs);
    }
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
    server.set(scenario, "rate=2000000");

    Downloader first(options());
    Outcome paused = fetch(first, link, dir.path(), {}, [&](const DownloadProgress& p) {
      if (p.receivedBytes >= size / 4) first.cancel();
    });
    ASSERT_TRUE(paused.cancelled()) << (paused.error ? paused.error->description() : "done");
    const fs::path d = dir.path() / "big.bin";
    ASSERT_EQ(paused.started, std::vector<fs::path>{d});
    auto record = ResumeStore::load(d.string() + ".zelto");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, link);
    int64_t saved = 0;
    for (const auto& s : record->segments) saved += s.current - s.start;
    EXPECT_GT(saved, 0);

    server.set(scenario, std::string("unset=rate") + (*c.knobsBetween ? "&" : "") + c.knobsBetween);
    Outcome again = fetch(options(4, {}, c.resume), link, dir.path());
    EXPECT_OK(again);
    EXPECT_EQ(again.started, std::vector<fs::path>{d});
    EXPECT_EQ(again.destination(), d);
    EXPECT_TRUE(FaultServer::fileMatches(d, 1, size));
    EXPECT_EQ(again.result->resumedFrom, c.resumes ? saved : 0);
    EXPECT_EQ(again.result->bytesThisSession, size - again.result->resumedFrom);
    EXPECT_FALSE(fs::exists(d.string() + ".part"));
    EXPECT_FALSE(fs::exists(d.string() + ".zelto"));
  }
}

// The probe sees one file; from the third request on (the second for the single stream) the
// server has another of the same size.
TEST(Downloader, FileReplacedDuringTheTransferIsNeverSpliced) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    const char* knobs;
    const char* validator;
  };
  const Case cases[] = {
      {"new ETag", "change_after=2", "ETag"},
      {"new ETag, If-Range ignored", "change_after=2&ignore_if_range", "ETag"},
      {"Last-Modified only", "change_after=2&no_etag", "Last-Modified date"},
      {"Last-Modified only, If-Range ignored", "change_after=2&no_etag&ignore_if_range",
       "Last-Modified date"},
      // The probe's 200 carries the old validators, the stream's 200 the new ones.
      {"single stream", "range=ignore&change_after=1", "ETag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    std::string link =
        server.url(FaultServer::uniqueScenario(), "f.bin", std::string("size=2000000&") + c.knobs);
    Outcome o = fetch(options(4), link, dir.path());
    ASSERT_TRUE(o.error) << "finished";
    EXPECT_EQ(
        o.error->description(),
        std::string("File changed on the server during the download (new ") + c.validator + ")");
    // Nothing of either file is kept: the next start begins afresh.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(Downloader, RangedRequestsCarryTheProbesValidator) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    const char* knobs;
    bool etag;  // else the Last-Modified date
    bool none;
  };
  const Case cases[] = {
      {"strong ETag", "", true, false},
      {"weak ETag", "etag=W/%22w%22", false, false},
      {"Last-Modified only", "no_etag", false, false},
      {"no validator", "no_etag&no_lm", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    std::string scenario = FaultServer::uniqueScenario();
    std::string link = server.url(scenario, "f.bin", std::string("size=1000000&") + c.knobs);
    Outcome o = fetch(options(4), link, dir.path());
    EXPECT_OK(o);
    EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, 1000000));
    auto log = server.settledLog(scenario);
    ASSERT_GE(log.size(), 2u);
    auto probeHeader = [&](const char* name) {
      for (const auto& h : log[0]["sent_headers"]) {
        if (h[0] == name) return std::vector<std::string>{h[1].get<std::string>()};
      }
      return std::vector<std::string>{};
    };
    std::vector<std::string> expected =
        c.none ? std::vector<std::string>{} : probeHeader(c.etag ? "ETag" : "Last-Modified");
    EXPECT_TRUE(FaultServer::headerValues(log[0], "If-Range").empty());
    for (size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(FaultServer::headerValues(log[i], "If-Range"), expected) << "request " << i;
    }
  }
}

// A legal reply: at most 100 KB per request. No retries allowed, so any counted failure fails;
// no splitting, so that every byte the server sent was asked for once.
TEST(Downloader, ServerThatCapsEveryRangeIsFollowedAtOnce) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  const int64_t size = 8 << 20;
  const int64_t cap = 100000;
  std::string scenario = FaultServer::uniqueScenario();
  std::string link = server.url(
      scenario, "f.bin", "range=cap&cap=" + std::to_string(cap) + "&size=" + std::to_string(size));
  Outcome o = fetch(DownloadOptions(4, 65536, 0, 5, {}, DownloadOptions::defaultUserAgent, false,
                                    true, std::nullopt),
                    link, dir.path());
  EXPECT_OK(o);
  EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, size));
  EXPECT_EQ(o.result->bytesThisSession, size);
  int64_t asked = 0;
  auto log = server.settledLog(scenario);
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["status"], 206);
    asked += log[i]["body_bytes"].get<int64_t>();
  }
  EXPECT_EQ(asked, size);
}

TEST(Downloader, UnusableRepliesSayWhyAndLeaveNothing) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    const char* knobs;
    const char* text;  // none: a disk error, whose text is the platform's
  };
  const Case cases[] = {
      {"a range of an empty file", "range=bad_total&total=0",
       "Server sent an invalid reply: its byte range lies outside the file"},
      {"a total too large for the disk", "range=bad_total&total=4611686018427387904", nullptr},
      {"a redirect to a local file", "redirect_scheme=file",
       "Redirect refused: file:// is not an http or https address"},
      {"a redirect to ftp", "redirect_scheme=ftp&redirect_to=127.0.0.1/f",
       "Redirect refused: ftp:// is not an http or https address"},
      {"a redirect loop", "redirect_loop", "Redirect refused: more than 16 redirects"},
      {"a 1 MiB reply header", "big_header=1048576", "The server's reply headers were too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    std::string link = server.url(FaultServer::uniqueScenario(), "f.bin", c.knobs);
    Outcome o = fetch(options(), link, dir.path());
    ASSERT_TRUE(o.error) << "finished";
    if (c.text) {
      EXPECT_EQ(o.error->description(), c.text);
    } else {
      ASSERT_TRUE(o.error->downloadError()) << o.error->description();
      EXPECT_TRUE(o.error->downloadError()->is<DownloadError::Io>()) << o.error->description();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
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
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_OK(o);
  EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, size));
  const std::string warn =
      "[WRN] server passed the range probe but ignored ranges; retrying as a single stream\n";
  size_t at = log.find(warn);
  EXPECT_NE(at, std::string::npos) << log;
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
    EXPECT_EQ(o.result->bytes, 500001);
    EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, 500001));
  }
}

TEST(Downloader, ExpectedChecksum) {
  auto& server = FaultServer::instance();
  const int64_t size = 400000;
  const std::string digest = digestOf(1, size);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = digest;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::string expected;
    bool matches;
  };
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
    EXPECT_EQ(*o.error->downloadError(), DownloadError::checksumMismatch(lowered, digest));
    // The bytes stay for inspection; the record marks the part file as ours and vouches for
    // none of its bytes.
    EXPECT_TRUE(FaultServer::fileMatches(d.string() + ".part", 1, size));
    auto record = ResumeStore::load(d.string() + ".zelto");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->isClaim());
    EXPECT_FALSE(fs::exists(d));
  }
}

TEST(Downloader, FileThatAppearsAtTheTargetIsKept) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  std::string link = server.url(FaultServer::uniqueScenario(), "f.bin", "size=300000");
  Downloader d(options());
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
      {"during the probe", "hold_head", nullptr, "127.0.0.1:"},
      {"during the mirror check", "", "hold_head", "127.0.0.2:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    std::string scenario = FaultServer::uniqueScenario();
    std::string link = server.url(scenario, "f.bin", std::string("size=300000&") + c.knobs);
    std::vector<Url> mirrors;
    if (c.mirrorKnobs) {
      mirrors.push_back(url(
          server.url(scenario, "f.bin", std::string("size=300000&") + c.mirrorKnobs, "127.0.0.2")));
    }
    Downloader d(options());
    std::optional<test::DelayedCancel> canceller;
    if (!c.heldBy) {
      d.cancel();
    } else {
      canceller.emplace([&] { d.cancel(); }, [&] { server.waitFor(scenario, "held>=1"); });
    }
    Outcome o = fetch(d, link, dir.path(), mirrors);
    EXPECT_TRUE(o.cancelled()) << (o.error ? o.error->description() : "finished");
    if (c.heldBy) {
      // The server still held that host's request: the cancel ended the wait.
      std::vector<std::string> left;
      for (const auto& e : server.settledLog(scenario)) {
        if (FaultServer::leftDuringHold(e)) left.push_back(e["local"].get<std::string>());
      }
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].starts_with(c.heldBy)) << left[0];
    }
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

  server.reset(scenario);
  Outcome again = fetch(options(4, digest), link, dir.path());
  EXPECT_OK(again);
  EXPECT_EQ(again.destination(), d);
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
    server.set(scenario, "rate=4000000");
    Outcome a, b;
    std::thread other([&] { b = fetch(options(2), link, dir.path()); });
    a = fetch(options(2), link, dir.path());
    other.join();
    EXPECT_OK(a);
    EXPECT_OK(b);
    std::set<fs::path> names{a.destination(), b.destination()};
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
  EXPECT_EQ(o.result->mirrorsUsed, 2);
  EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, size));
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
