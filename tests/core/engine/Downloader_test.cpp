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
#include "platform/MultiLoop.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::FaultServer;
using test::readFile;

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
  std::optional<DownloadResult> result;
  std::optional<TransferError> error;
  std::vector<fs::path> started;

  // Needs a set result holding a file URL, so tests call it only after EXPECT_OK has passed.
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

// Validators are a question that the bytes answer: a server may show other validators for the
// same bytes (a pool of backends, a Last-Modified stamped at each reply, a mirror), or serve
// another file. Identical bytes complete byte-exact; another file is never spliced with ours:
// the download starts over once with it, and a second change ends it.
TEST(Downloader, ValidatorsThatChangeNeverLoseADownload) {
  auto& server = FaultServer::instance();
  const int64_t size = 2 << 20;
  struct Case {
    const char* what;
    const char* knobs;  // of the primary
    int64_t connections = 4;
    const char* mirror = "";   // knobs of a mirror on 127.0.0.2, counted on its own
    bool paused = false;       // a first start is paused at a quarter
    const char* between = "";  // set on the primary before the second start
    uint64_t seed = 1;         // of the finished file; 0: the download fails
    int64_t finalSize = 2 << 20;
    bool resumes = false;
    const char* error = "File changed on the server during the download (new ETag)";
    bool recount = false;  // the server counts requests from 1 again for the second start
  };
  const Case cases[] = {
      // The same bytes under other validators.
      {"a pool of backends, one connection", "pool=2", 1},
      {"a pool of backends, eight connections", "pool=3", 8},
      {"Last-Modified stamped at each reply", "lm_now&no_etag"},
      {"Last-Modified stamped at each reply, a single stream broken once",
       "lm_now&no_etag&range=ignore&drop_after=500000&drop_times=1"},
      {"a mirror behind a pool", "", 4, "pool=2"},
      {"resumed, the probe meets another backend", "pool=2", 4, "", true, "", 1, size, true},
      {"resumed, no validators at all", "lm_now&no_etag", 4, "", true, "", 1, size, true},
      {"resumed, a new ETag for the same bytes", "", 4, "", true, "etag=%22other%22", 1, size,
       true},
      // Another file.
      {"replaced during the transfer", "change_after=3", 4, "", false, "", 2},
      {"replaced, Last-Modified only", "no_etag&change_after=3", 4, "", false, "", 2},
      {"replaced by a larger file", "change_after=3&size2=3000000", 4, "", false, "", 2, 3000000},
      {"replaced before a single stream's body", "range=ignore&change_after=1", 4, "", false, "",
       2},
      {"a mirror replaced, the primary not", "", 4, "change_after=4"},
      {"replaced while paused", "", 4, "", true, "seed=2", 2},
      {"resumed, then replaced", "", 4, "", true, "change_after=3", 2, size, false, "", true},
      {"replaced again and again", "change_every=3", 4, "", false, "", 0},
      // Until the bytes have answered, nothing is deleted.
      {"resumed, a new ETag, the bytes cannot be asked", "", 4, "", true,
       "etag=%22other%22&fail_first=1&fail_status=503&fail_at=16000", 0, size, false,
       "Server returned HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const std::string scenario = FaultServer::uniqueScenario();
    const std::string link =
        server.url(scenario, "f.bin", "size=" + std::to_string(size) + "&" + c.knobs);
    std::vector<Url> mirrors;
    std::string mirrorScenario;
    if (*c.mirror) {
      mirrorScenario = FaultServer::uniqueScenario();
      mirrors.push_back(url(server.url(
          mirrorScenario, "f.bin", "size=" + std::to_string(size) + "&" + c.mirror, "127.0.0.2")));
    }
    const fs::path d = dir.path() / "f.bin";
    if (c.paused) {
      // About a second for the whole file: the pause at a quarter comes well before its end.
      server.set(scenario, "rate=500000");
      Downloader first(options(c.connections));
      Outcome paused = fetch(first, link, dir.path(), mirrors, [&](const DownloadProgress& p) {
        if (p.receivedBytes >= size / 4) first.cancel();
      });
      ASSERT_TRUE(paused.cancelled()) << (paused.error ? paused.error->description() : "done");
      ASSERT_TRUE(fs::exists(d.string() + ".zelto"));
      if (c.recount) server.reset(scenario);
      server.set(scenario, std::string("unset=rate") + (*c.between ? "&" : "") + c.between);
    }
    Outcome o;
    {
      Downloader downloader(options(c.connections));
      o = fetch(downloader, link, dir.path(), mirrors);
    }
    if (c.seed == 0) {
      ASSERT_TRUE(o.error) << "finished";
      EXPECT_EQ(o.error->description(), c.error);
      // Bytes of neither file are dropped; bytes that may still be ours are kept.
      EXPECT_EQ(fs::is_empty(dir.path()), !c.paused);
      EXPECT_EQ(fs::exists(d.string() + ".zelto"), c.paused);
    } else {
      EXPECT_OK(o);
      EXPECT_EQ(o.destination(), d);
      // One file, whole: never a mix of two.
      EXPECT_TRUE(FaultServer::fileMatches(d, c.seed, c.finalSize));
      if (c.paused) {
        EXPECT_EQ(o.result->resumedFrom > 0, c.resumes) << o.result->resumedFrom;
      }
    }
    // Nothing but the bytes decides: no request is conditional.
    for (const auto& log : {server.settledLog(scenario), server.settledLog(mirrorScenario)}) {
      for (const auto& e : log) EXPECT_TRUE(FaultServer::headerValues(e, "If-Range").empty());
    }
  }
}

// A redirector in front of two mirrors with their own ETags: from its third retry a segment
// goes to the URL as given and lands on the other mirror, whose bytes are checked like any.
TEST(Downloader, RedirectorInFrontOfTwoMirrors) {
  auto& server = FaultServer::instance();
  const int64_t size = 2 << 20;
  const std::string knobs = "size=" + std::to_string(size);
  struct Case {
    const char* what;
    const char* second;  // knobs of the second mirror
    bool servesPart;
  };
  const Case cases[] = {
      {"the same bytes", "&etag=%22two%22", true},
      // Its bytes differ: the segment goes back to the mirror the probe reached.
      {"other bytes", "&seed=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const std::string mirrors = FaultServer::uniqueScenario();
    // The first mirror fails every request for the second half three times.
    const std::string one = server.url(
        mirrors, "f.bin",
        knobs + "&etag=%22one%22&fail_first=3&fail_status=500&fail_at=" + std::to_string(size - 1),
        "127.0.0.2");
    const std::string two = server.url(mirrors, "f.bin", knobs + c.second, "127.0.0.3");
    const std::string link = server.url(
        FaultServer::uniqueScenario(), "f.bin",
        "redirect_cycle=" + FaultServer::knobValue(one) + "," + FaultServer::knobValue(two));
    // No split: the failing half stays one segment, whose fourth request goes to the redirector.
    Outcome o = fetch(DownloadOptions(2, 65536, 3, 5, {}, DownloadOptions::defaultUserAgent, false,
                                      true, std::nullopt),
                      link, dir.path());
    EXPECT_OK(o);
    EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, size));
    int64_t fromTwo = 0;
    for (const auto& e : server.settledLog(mirrors)) {
      const std::string local = e["local"];
      if (local.starts_with("127.0.0.3:") && e["status"] == 206) {
        fromTwo += e["body_bytes"].get<int64_t>();
      }
    }
    if (c.servesPart) {
      EXPECT_GT(fromTwo, size / 4);  // more than the sampled windows
    }
  }
}

TEST(Downloader, RefusedRedirectOfASegmentSaysWhy) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  const int64_t size = 1 << 20;
  const std::string scenario = FaultServer::uniqueScenario();
  // The probe is sent on to the file; from its third retry the segment is sent to file://.
  const std::string file =
      server.url(scenario, "f.bin",
                 "size=" + std::to_string(size) + "&fail_first=3&fail_status=500&fail_at=1000");
  const std::string link = server.url(
      scenario, "r.bin",
      "redirect_cycle=" + FaultServer::knobValue(file) + "," + "file:%2F%2F%2Fetc%2Fpasswd");
  Outcome o = fetch(options(1), link, dir.path());
  ASSERT_TRUE(o.error) << "finished";
  EXPECT_EQ(o.error->description(), "Redirect refused: file:// is not an http or https address");
  EXPECT_EQ(server.settledLog(scenario).size(), 6u);  // the probe and its redirect, four tries
}

// One connection where one will do: the probe's carries the first segment, each mirror check's
// carries that mirror's first segment, and the next download from the server takes up what the
// last one left open.
TEST(Downloader, OneConnectionWhereOneWillDo) {
  auto& server = FaultServer::instance();
  const int64_t size = 4 << 20;
  struct Case {
    const char* what;
    int64_t connections;
    bool mirror;
    int downloads = 1;  // one after another
  };
  const Case cases[] = {
      {"one connection", 1, false},
      {"four connections", 4, false},
      {"four connections, one of them to a mirror", 4, true},
      {"three downloads one after another", 2, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted from here: no connection left by an earlier download.
    http::Connections::forgetAllForTesting();
    test::ScratchDir dir;
    const std::string scenario = FaultServer::uniqueScenario();
    // Slow enough that every segment's request runs while the others do.
    const std::string knobs = "size=" + std::to_string(size) + "&rate=4000000";
    std::vector<Url> mirrors;
    if (c.mirror) mirrors.push_back(url(server.url(scenario, "f.bin", knobs, "127.0.0.2")));
    // No split: each split's victim closes its connection at its new end.
    DownloadOptions o(c.connections, 65536, 3, 5, {}, DownloadOptions::defaultUserAgent, false,
                      true, std::nullopt);
    for (int i = 0; i < c.downloads; ++i) {
      Downloader d(o);
      Outcome out = fetch(d, server.url(scenario, "f.bin", knobs), dir.path(), mirrors);
      EXPECT_OK(out);
      EXPECT_TRUE(FaultServer::fileMatches(out.destination(), 1, size));
    }
    EXPECT_EQ(server.settledStats(scenario)["total_connections"], c.connections);
  }
}

// After a split the victim stops at its new end: no byte of the file is fetched twice.
TEST(Downloader, ASplitFetchesNoByteTwice) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  const int64_t size = 32 << 20;
  const std::string scenario = FaultServer::uniqueScenario();
  // The second segment is slow from its start: it is split.
  const std::string link = server.url(
      scenario, "f.bin",
      "size=" + std::to_string(size) + "&rate_for=0:0," + std::to_string(size / 2) + ":4000000");
  int64_t segments = 0;
  Downloader d(options(2));
  Outcome o = fetch(d, link, dir.path(), {}, [&](const DownloadProgress& p) {
    segments = static_cast<int64_t>(p.segments.size());
  });
  EXPECT_OK(o);
  EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, size));
  EXPECT_GT(segments, 2);
  const int64_t served = server.settledStats(scenario)["bytes_sent"];
  EXPECT_LE(served, size + size / 200) << "served " << served << " of " << size;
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
