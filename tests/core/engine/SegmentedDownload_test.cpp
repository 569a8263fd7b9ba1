// The segmented transfer against the fault-injecting server on loopback.
// test-labels: threaded
#include "engine/SegmentedDownload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "FaultServer.hpp"
#include "base/Log.hpp"
#include "engine/HostLimits.hpp"
#include "engine/Validators.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultServer;

// Runs whole transfers against a local server whose faults are chosen by query parameters, then
// compares the part file, the resume record, the progress reports and the server's request log
// with what should have happened. The fixture gives each test its own directory and server
// scenario; config() and sink() build the inputs and run() drives the engine on the test's thread,
// collecting its reports and its outcome or error. Tests steer a running transfer from the report
// callback, by cancelling it or by changing the disk faults. Host limits, disk faults and the log
// level belong to the process, so the fixture resets them around each test.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

// After run() either outcome or error is set: outcome when the engine returned, error when it
// threw a TransferError. The reports are kept in both cases.
struct RunResult {
  std::optional<SegmentedOutcome> outcome;
  std::optional<TransferError> error;
  std::vector<DownloadProgress> reports;

  std::string errorText() const { return error ? error->description() : "(none)"; }
};

// Standard error into a file for the life of the object, so that log lines can be read.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    // The duplicate keeps the real standard error reachable while descriptor 2 points to the file.
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so messages from assertions that follow go to the real
  // standard error again.
  std::string text() {
    restore();
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    // The saved descriptor doubles as the flag for an active capture, so the destructor does
    // nothing after text() has already restored it.
    if (saved_ < 0) return;
    dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

class SegmentedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLimits::clearForTesting();
    FileSink::clearAllFaults();
    char tmpl[] = "/tmp/zelto-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dest_ = dir_ / "file.bin";
    // The server keeps its log and counters by scenario, so a fresh name keeps earlier tests out
    // of this one's figures.
    scenario_ = FaultServer::uniqueScenario();
  }
  // A fault or a debug log level left behind by a test that stopped at an assertion would carry
  // over into later tests of the same process.
  void TearDown() override {
    FileSink::clearAllFaults();
    HostLimits::clearForTesting();
    Log::level = LogLevel::info;
    fs::remove_all(dir_);
  }

  FaultServer& server() { return FaultServer::instance(); }
  // The host can be any 127.x address the server answers on. The engine treats each one as a
  // separate host, which the tests for host limits and mirrors depend on.
  std::string url(const std::string& knobs, const std::string& host = "127.0.0.1") {
    return server().url(scenario_, "file.bin", knobs, host);
  }
  fs::path partPath() const { return dest_.string() + ".part"; }
  fs::path recordPath() const { return dest_.string() + ".zelto"; }

  // Total and ranged stand for what was learned about the file before the transfer, so a test can
  // make them disagree with what the server then sends. The text in u must be a valid URL, as the
  // parsed result is used without a check.
  SegmentedConfig config(const std::string& u, std::optional<int64_t> total, bool ranged,
                         int64_t connections, int64_t maxRetries = 3) {
    SegmentedConfig c;
    Url parsed = *Url::parse(u);
    c.sources = {parsed};
    c.originals = {parsed};
    c.total = total;
    c.ranged = ranged;
    c.options = DownloadOptions(connections, 65536, maxRetries, 20, {},
                                DownloadOptions::defaultUserAgent, true, true, std::nullopt);
    c.sidecarPath = recordPath();
    c.recordURL = u;
    // The quotes are part of an ETag's value in HTTP, so they belong in the string.
    c.etag = "\"e\"";
    return c;
  }

  // A run that resumes passes fresh = false together with resumeSegments, because the ranges
  // counted as present must still be in the part file.
  std::shared_ptr<FileSink> sink(std::optional<int64_t> total, bool fresh = true) {
    return std::make_shared<FileSink>(partPath(), total, fresh);
  }

  // Runs on this thread; `onReport` sees each report as it arrives (on this thread too).
  RunResult run(SegmentedConfig cfg, std::shared_ptr<FileSink> s,
                std::function<void(SegmentedDownload&, const DownloadProgress&)> onReport = {},
                std::function<void(SegmentedDownload&)> beforeRun = {}) {
    RunResult r;
    std::shared_ptr<SegmentedDownload> engine;
    // The callback holds engine and r by reference and uses them when a report arrives. That
    // happens inside run(), after the assignment, so the pointer is set by then.
    engine = std::make_shared<SegmentedDownload>(std::move(cfg), std::move(s),
                                                 [&](const DownloadProgress& p) {
                                                   r.reports.push_back(p);
                                                   if (onReport) onReport(*engine, p);
                                                 });
    // Gives a test the engine before it has started, which is how a cancel ahead of run() is
    // tried.
    if (beforeRun) beforeRun(*engine);
    try {
      r.outcome = engine->run();
    } catch (const TransferError& e) {
      r.error = e;
    }
    return r;
  }

  // Each saved range [start, current) holds the server's bytes.
  void expectRecordOnDisk(const ResumeRecord& record, uint64_t seed) {
    std::ifstream in(partPath(), std::ios::binary);
    for (const auto& s : record.segments) {
      // Current is the first byte not yet saved, so the range is half open and a segment without
      // progress compares zero bytes.
      std::string have(static_cast<size_t>(s.current - s.start), '\0');
      in.seekg(s.start);
      in.read(have.data(), static_cast<std::streamsize>(have.size()));
      // Compared as a plain bool, so that a mismatch prints the range and not megabytes of binary
      // data.
      EXPECT_TRUE(have == FaultServer::expectedContent(seed, s.start, s.current - s.start))
          << "range " << s.start << "-" << s.end << " current " << s.current;
    }
  }

  // A finished run leaves a claim of the final size in place of its ranges: the part file stays
  // recognisably this download's until the downloader has moved it.
  void expectFinishedClaim(int64_t size) {
    auto record = ResumeStore::load(recordPath());
    // An ASSERT in a helper leaves just the helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->isClaim());
    EXPECT_EQ(record->totalSize, size);
  }

  // One entry per request in the log: an array of the first and last byte asked for, or null when
  // the request had no range. Read it after the run, and after a reset of the scenario if an
  // earlier run should not count.
  std::vector<nlohmann::json> ranges() {
    std::vector<nlohmann::json> out;
    for (auto& e : server().settledLog(scenario_)) out.push_back(e["range"]);
    return out;
  }

  fs::path dir_;
  fs::path dest_;
  std::string scenario_;
};

// False for a run that succeeded and for an error that is not a DownloadError, so the probe is
// called just when there is something to look at.
bool isCase(const RunResult& r, auto probe) {
  return r.error && r.error->downloadError() && probe(*r.error->downloadError());
}

TEST_F(SegmentedDownloadTest, EightConnectionsDeliverTheFileByteExact) {
  const int64_t size = 64 * MiB;
  // The server holds the first 8 heads until all 8 are there, so that a fast request cannot end
  // before the last one starts.
  bool allEight = false;
  std::thread releaser([&] {
    allEight = server().waitFor(scenario_, "held=8");
    // Sent even if the wait gave up, since the held requests would otherwise keep the run from
    // ending. The flag then fails the test after the join, which also makes reading it from this
    // thread free of a race.
    server().set(scenario_, "release=1");
  });
  RunResult r =
      run(config(url("size=67108864&seed=7&hold_head&hold_times=8"), size, true, 8), sink(size));
  releaser.join();
  EXPECT_TRUE(allEight);
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 7, size));
  EXPECT_EQ(r.outcome->totalWritten, size);
  EXPECT_EQ(r.outcome->resumedBytes, 0);
  EXPECT_EQ(r.outcome->finalSize, size);
  EXPECT_EQ(r.outcome->peakConnections, 8);
  // The server counts a request until its handler notices the client left, so its figures
  // may run one above ours; they prove that all 8 were really parallel.
  auto stats = server().settledStats(scenario_);
  EXPECT_GE(stats["max_in_flight"].get<int64_t>(), 8);
  EXPECT_GE(stats["max_connections"].get<int64_t>(), 8);
  // The last report has every byte and nothing running; no range is recorded any more.
  ASSERT_FALSE(r.reports.empty());
  const DownloadProgress& last = r.reports.back();
  EXPECT_EQ(last.receivedBytes, size);
  EXPECT_EQ(last.totalBytes, size);
  EXPECT_EQ(last.activeConnections, 0);
  int64_t covered = 0;
  for (const auto& s : last.segments) {
    EXPECT_FALSE(s.active);
    // A complete segment has current one past its inclusive end. Together with the sum of the
    // lengths this shows that nothing was lost or counted twice when segments were split.
    EXPECT_EQ(s.current, s.end + 1);
    covered += s.length();
  }
  EXPECT_EQ(covered, size);
  expectFinishedClaim(size);
}

TEST_F(SegmentedDownloadTest, CancelSavesWhatIsOnDiskAndTheNextRunFetchesOnlyTheRest) {
  const int64_t size = 4 * MiB;
  const std::string knobs = "size=4194304&seed=3";
  // Carries the received count from the reports to the cancelling thread, which sleeps on it until
  // a third of the file has arrived.
  std::atomic<int64_t> seen{0};
  std::atomic<bool> cancelled{false};
  std::shared_ptr<SegmentedDownload> engine;
  std::thread canceller;
  RunResult first;
  {
    auto cfg = config(url(knobs + "&rate=1000000"), size, true, 4);
    engine = std::make_shared<SegmentedDownload>(std::move(cfg), sink(size),
                                                 [&](const DownloadProgress& p) {
                                                   // Set after cancel() has returned on the other
                                                   // thread. A report that sees it set would mean that
                                                   // reports can still arrive after a cancel, when the
                                                   // caller may no longer expect them.
                                                   EXPECT_FALSE(cancelled.load());
                                                   first.reports.push_back(p);
                                                   seen = p.receivedBytes;
                                                   seen.notify_all();
                                                 });
    // From another thread, as the downloader does.
    canceller = std::thread([&] {
      // wait() returns when the value differs from the one just loaded, so a report that lands
      // between the load and the wait is not missed.
      for (int64_t now = seen.load(); now < size / 3; now = seen.load()) seen.wait(now);
      engine->cancel();
      cancelled = true;
    });
    try {
      first.outcome = engine->run();
    } catch (const TransferError& e) {
      first.error = e;
    }
    canceller.join();
  }
  ASSERT_TRUE(isCase(first, [](const DownloadError& e) { return e.isCancelled(); }))
      << first.errorText();
  // Reports come only from inside run(): a late cancel neither reports nor throws.
  const size_t reportsAtReturn = first.reports.size();
  engine->cancel();
  EXPECT_EQ(first.reports.size(), reportsAtReturn);

  std::optional<ResumeRecord> record = ResumeStore::load(recordPath());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->totalSize, size);
  // Finished, partial and untouched segments together must still cover the file without gaps or
  // overlaps, or the next run could leave a hole.
  EXPECT_TRUE(ResumeStore::isValidPartition(record->segments, size));
  int64_t present = 0;
  for (auto& s : record->segments) present += s.current - s.start;
  EXPECT_GT(present, 0);
  EXPECT_LT(present, size);
  expectRecordOnDisk(*record, 3);

  // Clears the first run's requests, so that ranges() below returns those of the resumed run
  // alone.
  server().reset(scenario_);
  auto cfg = config(url(knobs), size, true, 4);
  cfg.resumeSegments = record->segments;
  RunResult second = run(std::move(cfg), sink(size, false));
  ASSERT_TRUE(second.outcome) << second.errorText();
  EXPECT_EQ(second.outcome->resumedBytes, present);
  EXPECT_EQ(second.outcome->totalWritten, size);
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 3, size));
  // Every request asked only for bytes the record did not have.
  for (auto& range : ranges()) {
    ASSERT_TRUE(range.is_array()) << range;
    int64_t a = range[0];
    bool inMissing = false;
    for (auto& s : record->segments) {
      // A finished segment has current = end + 1, so no offset can fall into it and a request for
      // its bytes would fail the check.
      if (a >= s.current && a <= s.end) inMissing = true;
    }
    EXPECT_TRUE(inMissing) << "requested from " << a;
  }
}

TEST_F(SegmentedDownloadTest, WriteFailureThenResumeGivesTheExactFile) {
  const int64_t size = 2 * MiB;
  const std::string u = url("size=2097152&seed=11");
  FileSink::Fault fault;
  // Byte 1331323. With two segments of 1 MiB this lies 282747 bytes into the second one, so that
  // segment has both saved and missing bytes while the first is free to finish.
  fault.writeAt = 1300 * KiB + 123;
  FileSink::setFault(partPath(), fault);
  RunResult first = run(config(u, size, true, 2), sink(size));
  ASSERT_TRUE(isCase(first, [](const DownloadError& e) { return e.is<DownloadError::Io>(); }))
      << first.errorText();
  EXPECT_NE(first.errorText().find("Disk error: "), std::string::npos);
  std::optional<ResumeRecord> record = ResumeStore::load(recordPath());
  ASSERT_TRUE(record);
  // Nothing at or past the failed write counts as present.
  for (auto& s : record->segments) {
    if (s.start <= fault.writeAt && fault.writeAt <= s.end) {
      // Equality is allowed because current names the first missing byte, which may be the very
      // one that failed.
      EXPECT_LE(s.current, fault.writeAt);
    }
  }
  expectRecordOnDisk(*record, 11);

  FileSink::clearAllFaults();
  // Uses the record as loaded from disk, so the test also covers that what was saved is enough to
  // continue from.
  auto cfg = config(u, size, true, 2);
  cfg.resumeSegments = record->segments;
  RunResult second = run(std::move(cfg), sink(size, false));
  ASSERT_TRUE(second.outcome) << second.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 11, size));
}

// A disk that stops taking data: the connections fill the write buffer, pause there, and
// go on once the disk does.
TEST_F(SegmentedDownloadTest, AStalledDiskPausesTheConnectionsAtTheBufferAndThenFinishes) {
  const int64_t size = 16 * MiB;
  const int64_t cap = 2 * MiB;
  auto cfg = config(url("size=16777216&seed=21"), size, true, 4);
  // Eight times smaller than the file, so the buffer must fill up long before the download could
  // end.
  cfg.writeBufferBytes = cap;
  FileSink::Fault stall;
  stall.stallWrites = true;
  FileSink::setFault(partPath(), stall);
  int64_t mostWhileStalled = 0;
  int reportsAtFull = 0;
  bool stalled = true;
  RunResult r = run(std::move(cfg), sink(size), [&](SegmentedDownload&, const DownloadProgress& p) {
    // Once the disk works again the count grows with the file and says nothing about the buffer
    // any more.
    if (!stalled) return;
    mostWhileStalled = std::max(mostWhileStalled, p.receivedBytes);
    // Paused, the received count stays put at the buffer's size.
    if (p.receivedBytes >= cap * 3 / 4 && ++reportsAtFull == 4) {
      stalled = false;
      FileSink::clearAllFaults();
    }
  });
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_GE(mostWhileStalled, cap * 3 / 4);
  // Every byte received sits in one of the buffer's blocks until it is written.
  EXPECT_LE(mostWhileStalled, cap);
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 21, size));
  expectFinishedClaim(size);
}

TEST_F(SegmentedDownloadTest, CancelWithAFullBufferDropsItAndSavesOnlyWrittenBytes) {
  const int64_t size = 16 * MiB;
  const int64_t cap = 2 * MiB;
  auto cfg = config(url("size=16777216&seed=22"), size, true, 4);
  cfg.writeBufferBytes = cap;
  FileSink::Fault stall;
  stall.stallWrites = true;
  FileSink::setFault(partPath(), stall);
  bool cancelled = false;
  RunResult r =
      run(std::move(cfg), sink(size), [&](SegmentedDownload& engine, const DownloadProgress& p) {
        if (!cancelled && p.receivedBytes >= cap * 3 / 4) {
          cancelled = true;
          // The cancel comes before the fault is lifted. In the other order the writer could empty
          // the buffer first, and there would be nothing left to drop.
          engine.cancel();
          FileSink::clearAllFaults();  // the one write under way returns; the rest is dropped
        }
      });
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(isCase(r, [](const DownloadError& e) { return e.isCancelled(); })) << r.errorText();
  std::optional<ResumeRecord> record = ResumeStore::load(recordPath());
  ASSERT_TRUE(record);
  int64_t saved = 0;
  for (const auto& s : record->segments) saved += s.current - s.start;
  // Looser than the buffer's size, but far below the 16 MiB of the file: a cancel must not go on
  // writing or fetching to the end.
  EXPECT_LT(saved, cap + 2 * MiB);
  expectRecordOnDisk(*record, 22);
}

TEST_F(SegmentedDownloadTest, AWriteFailureWhileBytesAreBufferedEndsWithItsError) {
  const int64_t size = 8 * MiB;
  auto cfg = config(url("size=8388608&seed=23"), size, true, 4);
  cfg.writeBufferBytes = 4 * MiB;
  FileSink::Fault fault;
  // With four segments of 2 MiB this byte lies in the second one, 1 MiB and 77 bytes in, so good
  // data precedes it in the same segment.
  fault.writeAt = 3 * MiB + 77;
  fault.writeErrno = EIO;
  FileSink::setFault(partPath(), fault);
  RunResult r = run(std::move(cfg), sink(size));
  ASSERT_TRUE(isCase(r, [](const DownloadError& e) { return e.is<DownloadError::Io>(); }))
      << r.errorText();
  // The write fails away from the code that receives data, while other blocks are still waiting.
  // The reason given must be that first errno and not a later effect of stopping.
  EXPECT_EQ(r.errorText(), "Disk error: " + posixDescription(EIO));
  std::optional<ResumeRecord> record = ResumeStore::load(recordPath());
  ASSERT_TRUE(record);
  for (auto& s : record->segments) {
    if (s.start <= fault.writeAt && fault.writeAt <= s.end) {
      EXPECT_LE(s.current, fault.writeAt);
    }
  }
  FileSink::clearAllFaults();
  expectRecordOnDisk(*record, 23);
}

// A record may promise only bytes that are known to be on disk. After a failed sync that is no
// longer known, so even the save that a cancel normally makes must leave the old record in place.
TEST_F(SegmentedDownloadTest, FailedSyncStopsEveryLaterRecord) {
  const int64_t size = 2 * MiB;
  std::optional<ResumeRecord> before;
  bool armed = false;
  SteadyTime armedAt;
  RunResult r = run(config(url("size=2097152&rate=100000"), size, true, 2), sink(size),
                    [&](SegmentedDownload& engine, const DownloadProgress&) {
                      // The callback moves through three steps. It waits for the first record and
                      // then makes syncs fail, takes a copy of the record 400 ms later, and
                      // cancels 2 s after the fault was set.
                      if (!armed && fs::exists(recordPath())) {
                        FileSink::Fault f;
                        f.syncAt = 0;
                        FileSink::setFault(partPath(), f);
                        armed = true;
                        armedAt = SteadyClock::now();
                      } else if (armed && !before && SteadyClock::now() - armedAt > 400ms) {
                        before = ResumeStore::load(recordPath());
                      } else if (before && SteadyClock::now() - armedAt > 2s) {
                        engine.cancel();
                      }
                    });
  ASSERT_TRUE(isCase(r, [](const DownloadError& e) { return e.isCancelled(); })) << r.errorText();
  ASSERT_TRUE(before);
  EXPECT_EQ(ResumeStore::load(recordPath()), before);
}

// With the data complete but not flushed, success would be a false promise, so the run ends with
// an error although each byte was received.
TEST_F(SegmentedDownloadTest, FailedFinalSyncIsADiskError) {
  FileSink::Fault f;
  f.syncAt = 0;
  FileSink::setFault(partPath(), f);
  RunResult r = run(config(url("size=300000"), 300000, true, 2), sink(300000));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.errorText(), "Disk error: could not flush downloaded data to disk");
  EXPECT_TRUE(r.reports.empty() || r.reports.back().receivedBytes <= 300000);
}

TEST_F(SegmentedDownloadTest, BusyServerLowersTheLimitWhichTheHostKeepsUntilACleanRun) {
  const int64_t size = 4 * MiB;
  // An address other than the default one gives this test its own entry among the host limits.
  const std::string host = "127.0.0.2";
  RunResult busy =
      run(config(url("size=4194304&rate=2000000&status_when_inflight_over=3&retry_after=1", host),
                 size, true, 8, 12),
          sink(size));
  ASSERT_TRUE(busy.outcome) << busy.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 1, size));
  int refused = 0;
  for (auto& e : server().settledLog(scenario_)) refused += e["status"] == 503;
  EXPECT_GE(refused, 1);
  std::optional<int64_t> cap = HostLimits::get(host);
  ASSERT_TRUE(cap);
  // The server works with three at once, so the limit has to come down from 8 to at most that. How
  // far below three it goes depends on timing, hence a range and not one value.
  EXPECT_LE(*cap, 3);
  EXPECT_GE(*cap, 1);
  EXPECT_EQ(busy.reports.back().connectionLimit, *cap);

  // The next transfer to that host starts at the cap; running clean, it forgets it.
  fs::remove(partPath());
  // The new scenario changes just the server's log. The host limit is keyed by the address and
  // carries over from the run before, which is the point of this part.
  scenario_ = FaultServer::uniqueScenario() + "-next";
  RunResult next = run(config(url("size=4194304&rate=4000000", host), size, true, 8), sink(size));
  ASSERT_TRUE(next.outcome) << next.errorText();
  ASSERT_FALSE(next.reports.empty());
  EXPECT_EQ(next.reports.front().connectionLimit, *cap);
  EXPECT_LE(next.outcome->peakConnections, *cap);
  EXPECT_FALSE(HostLimits::get(host));

  fs::remove(partPath());
  scenario_ = FaultServer::uniqueScenario() + "-full";
  RunResult full = run(config(url("size=4194304", host), size, true, 8), sink(size));
  ASSERT_TRUE(full.outcome) << full.errorText();
  // With the cap forgotten after the clean run, the third transfer uses all eight lanes again.
  EXPECT_EQ(full.outcome->peakConnections, 8);
}

TEST_F(SegmentedDownloadTest, RetryCountResetsOnlyAfterRealProgress) {
  struct Case {
    const char* name;
    std::string knobs;
    int64_t size;
    bool succeeds;
    std::string reason;  // "" when curl's own text is expected
  };
  const std::vector<Case> cases = {
      {"300 KiB between drops", "size=1572864&drop_after=307200", 1572864, true, ""},
      {"drops without progress", "size=1048576&drop_after=1000", 1048576, false, ""},
      {"bodies that just end", "size=1048576&drop_after=1000&len=none", 1048576, false,
       "connection closed early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case is added to the scenario's name, which keeps the request counts of the
    // cases apart.
    scenario_ = FaultServer::uniqueScenario() + "-" + std::to_string(&c - cases.data());
    fs::remove(partPath());
    RunResult r = run(config(url(c.knobs), c.size, true, 1, 3), sink(c.size));
    if (c.succeeds) {
      ASSERT_TRUE(r.outcome) << r.errorText();
      EXPECT_TRUE(FaultServer::fileMatches(partPath(), 1, c.size));
      EXPECT_GT(server().settledStats(scenario_)["requests"].get<int64_t>(), 4);
      continue;
    }
    ASSERT_TRUE(isCase(r, [](const DownloadError& e) {
      return e.is<DownloadError::ExhaustedRetries>();
    })) << r.errorText();
    EXPECT_EQ(server().settledStats(scenario_)["requests"], 4);  // the first try and 3 retries
    const auto& reason = std::get<DownloadError::ExhaustedRetries>(r.error->downloadError()->value);
    if (!c.reason.empty()) {
      EXPECT_EQ(reason.reason, c.reason);
    } else {
      EXPECT_FALSE(reason.reason.empty());
      // The replies themselves were accepted, so the reason must describe the broken connection
      // and not a status.
      EXPECT_EQ(reason.reason.find("HTTP "), std::string::npos);
    }
  }
}

TEST_F(SegmentedDownloadTest, QueuedConnectionsAreShed) {
  const int64_t size = 768 * KiB;
  Log::level = LogLevel::debug;
  StderrCapture capture(dir_ / "stderr.txt");
  RunResult r =
      run(config(url("size=786432&rate=51200&queue_over=2&hold=60"), size, true, 3), sink(size));
  // Read before the first assertion, so that failure messages are not swallowed by the capture.
  std::string log = capture.text();
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 1, size));
  EXPECT_NE(log.find("server queued 1 connection(s); holding at 2"), std::string::npos) << log;
}

TEST_F(SegmentedDownloadTest, TimeoutBeforeTheReplyWhileOthersStreamHoldsTheLimit) {
  // The streaming requests take 1 s to answer, so shedding (8 x 1 s) comes after the 5 s
  // time-out of the queued one. No retry may be counted: maxRetries is 0.
  const int64_t size = 384 * KiB;
  // Each part is 128 KiB and takes about 5.3 s after the 1 s wait. The other two requests are
  // therefore still streaming when the queued one times out at 5 s, which marks it as a lack of
  // capacity and not as a failure.
  auto cfg = config(url("size=393216&rate=24576&ttfb=1&queue_over=2&hold=60"), size, true, 3, 0);
  cfg.options.requestTimeout = 5;
  RunResult r = run(std::move(cfg), sink(size));
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 1, size));
  // The two requests that were streaming become the limit, and the host keeps it because this run
  // was not a clean one.
  EXPECT_EQ(HostLimits::get("127.0.0.1"), 2);
}

TEST_F(SegmentedDownloadTest, MirrorsShareTheWorkAndABrokenOneIsLeft) {
  const int64_t size = MiB;
  auto cfg = config(url("size=1048576&seed=8"), size, true, 4);
  Url good = *Url::parse(url("size=1048576&seed=8", "127.0.0.3"));
  Url broken = *Url::parse(url("size=1048576&seed=8&status=404", "127.0.0.2"));
  // The first source is the address the user asked for and the others are mirrors. All three use
  // the same scenario, so one log shows who served what.
  cfg.sources = {cfg.sources[0], good, broken};
  cfg.originals = cfg.sources;
  cfg.options.headers = {{"Cookie", "k=v"}};
  RunResult r = run(std::move(cfg), sink(size));
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 8, size));
  std::map<std::string, int> byHost;
  for (auto& e : server().settledLog(scenario_)) {
    std::string local = e["local"];
    // The field holds address and port, so cutting at the last colon leaves the host.
    std::string host = local.substr(0, local.rfind(':'));
    ++byHost[host];
    bool cookie = false;
    for (auto& h : e["headers"]) cookie |= h[0] == "Cookie";
    // Headers given by the user can carry a login, so they go to the original host and to no
    // mirror.
    EXPECT_EQ(cookie, host == "127.0.0.1") << host;
  }
  EXPECT_GE(byHost["127.0.0.1"], 1);
  EXPECT_GE(byHost["127.0.0.3"], 1);
  // The broken mirror has to be tried at least once, or the test would not show that its 404 does
  // no harm to the transfer.
  EXPECT_GE(byHost["127.0.0.2"], 1);
}

TEST_F(SegmentedDownloadTest, SlowTailIsSplitOffToANewRequest) {
  const int64_t size = 2 * MiB;
  // The request that starts at 1048576 gets 200000 bytes a second and would need about 5 s for its
  // half. The first one is done much sooner, and its free lane takes over a part of the slow half.
  RunResult r = run(config(url("size=2097152&seed=5&rate_for=0:0,1048576:200000"), size, true, 2),
                    sink(size));
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 5, size));
  bool inSlowHalf = false;
  for (auto& range : ranges()) {
    int64_t a = range[0];
    // Strictly greater, because the planned second segment starts exactly at 1 MiB. Just a request
    // from inside the slow half proves a split.
    if (a > MiB && a < size) inSlowHalf = true;
  }
  EXPECT_TRUE(inSlowHalf);
  EXPECT_GT(r.reports.back().segments.size(), 2u);
}

// The server trickles one request of sixteen (index 5, at 2000 bytes/s: minutes for its part);
// the download ends once another connection has brought that request's bytes, and the trickling
// request is cancelled. A server that is as slow on every connection gets no second request.
TEST_F(SegmentedDownloadTest, ATricklingConnectionIsOvertakenOnAnIdleLane) {
  struct Case {
    const char* what;
    int64_t size;
    int64_t connections;
    int64_t minSegment;
    const char* knobs;
    // False for a server that is equally slow everywhere. The test then expects one request per
    // planned segment and no second one.
    bool trickles;
    // The validators the probe saw; a reply with others waits for the bytes to answer.
    const char* etag = nullptr;
    const char* error = nullptr;
  };
  // The minimum decides which remedy applies. 8 MiB with a minimum of 1 MiB make eight segments
  // that are too short to split, so a free lane must ask for the same bytes again. 32 MiB on 16
  // lanes make segments of 2 MiB, which a minimum of 64 KiB allows to be split first.
  const Case cases[] = {
      {"its segment below the split minimum", 8 * MiB, 16, MiB, "trickle=2000&trickle_for=5", true},
      {"its segment split first, the trickling rest asked again", 32 * MiB, 16, 64 * KiB,
       "trickle=2000&trickle_for=5", true},
      {"every connection equally slow", 2 * MiB, 4, 512 * KiB, "rate=300000", false},
      // Eight segments, then the hedge: each reply shows validators not seen before.
      {"the hedge's validators new, its bytes the same", 8 * MiB, 16, MiB,
       "trickle=2000&trickle_for=5&pool=1000", true, "\"z9-800000-b0\""},
      {"the hedge's reply of a replaced file", 8 * MiB, 16, MiB,
       "trickle=2000&trickle_for=5&change_after=8", true, "\"z9-800000\"",
       "File changed on the server during the download (new ETag)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario_ = FaultServer::uniqueScenario();
    fs::remove(partPath());
    // The size comes from the case, so the server's file and the engine's total cannot drift
    // apart.
    auto cfg = config(url("seed=9&size=" + std::to_string(c.size) + "&" + c.knobs), c.size, true,
                      c.connections);
    cfg.options.minSegmentSize = c.minSegment;
    // Left unset in the other cases, so there the engine has no validators to compare the replies
    // with.
    if (c.etag) cfg.validators = {Validators{c.etag, std::nullopt}};
    // The bound only stops a run that never ends; the trickle alone would take minutes.
    const auto bound = std::chrono::steady_clock::now() + 120s;
    RunResult r = run(std::move(cfg), sink(c.size), [&](SegmentedDownload& e, const auto&) {
      // A run stopped here has no outcome, so the assertion below reports it with the cancel as
      // its error.
      if (std::chrono::steady_clock::now() > bound) e.cancel();
    });
    if (c.error) {
      // Never spliced with the other file's bytes, and the part file stays named.
      ASSERT_TRUE(r.error) << "finished";
      EXPECT_EQ(r.errorText(), c.error);
      auto record = ResumeStore::load(recordPath());
      ASSERT_TRUE(record);
      // A claim holds no ranges, so a later run cannot continue from bytes of the file that was
      // replaced.
      EXPECT_TRUE(record->isClaim());
      continue;
    }
    ASSERT_TRUE(r.outcome) << r.errorText();
    EXPECT_TRUE(FaultServer::fileMatches(partPath(), 9, c.size));
    // The second request for the same bytes takes an idle lane and does not go beyond the number
    // of connections allowed.
    EXPECT_LE(r.outcome->peakConnections, c.connections);
    auto log = server().settledLog(scenario_);
    if (!c.trickles) {
      // One request per planned segment: none was asked for twice.
      EXPECT_EQ(log.size(), static_cast<size_t>(c.connections));
      continue;
    }
    const nlohmann::json* slow = nullptr;
    for (const auto& e : log) {
      if (e["index"] == 5) slow = &e;
    }
    ASSERT_NE(slow, nullptr);
    // Shows that the slow request was cut off by the engine. Had the run waited for it, the server
    // would have sent its whole body.
    EXPECT_TRUE((*slow)["closed_early"].get<bool>());
    // Another request was served bytes from within the trickling one's range.
    const int64_t from = (*slow)["range"][0], to = (*slow)["range"][1];
    bool askedAgain = false;
    for (const auto& e : log) {
      const int64_t a = e["range"][0];
      // The start must be past the slow request's own start, since the bytes it did deliver are
      // kept and not fetched again. The 206 shows that the second request was really answered with
      // a range.
      if (e["index"] != 5 && a > from && a <= to && e["status"] == 206) askedAgain = true;
    }
    EXPECT_TRUE(askedAgain);
  }
}

TEST_F(SegmentedDownloadTest, SingleStreamStartsOverAfterABreak) {
  const int64_t size = MiB;
  RunResult r =
      run(config(url("size=1048576&seed=9&drop_after=300000&drop_times=1"), size, false, 8),
          sink(size));
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 9, size));
  // The 300000 bytes of the broken attempt are written again by the second one, yet the total
  // counts each byte of the file once.
  EXPECT_EQ(r.outcome->totalWritten, size);
  EXPECT_EQ(r.outcome->peakConnections, 1);
  auto log = server().settledLog(scenario_);
  ASSERT_EQ(log.size(), 2u);
  // A range on the second request would mean that the engine tried to resume on a server not known
  // to support it.
  for (auto& e : log) EXPECT_TRUE(e["range"].is_null());
}

// The engine places the body by its real offset and not by the one it asked for. Appending it at
// byte 300000 would shift the content and overrun the end of the file.
TEST_F(SegmentedDownloadTest, WholeFileReplyAfterABreakSkipsWhatIsThere) {
  // A server that ignores ranges, for a one-segment plan: the retry's body starts at byte 0.
  const int64_t size = 600000;
  RunResult r = run(
      config(url("size=600000&seed=6&range=ignore&drop_after=300000&drop_times=1"), size, true, 1),
      sink(size));
  ASSERT_TRUE(r.outcome) << r.errorText();
  EXPECT_TRUE(FaultServer::fileMatches(partPath(), 6, size));
  EXPECT_EQ(r.outcome->totalWritten, size);
  EXPECT_EQ(r.reports.back().receivedBytes, size);
  auto log = server().settledLog(scenario_);
  ASSERT_EQ(log.size(), 2u);
  // The retry did ask to continue at byte 300000, so the whole-file reply was the server's choice.
  EXPECT_EQ(log[1]["range"][0], 300000);
}

TEST_F(SegmentedDownloadTest, UnknownSizeStreamsToItsEnd) {
  // Without a length the body ends with the connection, and with chunked framing it ends with the
  // last chunk. Both ends must count as complete and not as a break to retry.
  for (const char* framing : {"len=none", "len=chunked"}) {
    SCOPED_TRACE(framing);
    scenario_ = FaultServer::uniqueScenario() + framing;
    fs::remove(partPath());
    RunResult r =
        run(config(url(std::string("size=700001&seed=4&") + framing), std::nullopt, false, 4),
            sink(std::nullopt));
    ASSERT_TRUE(r.outcome) << r.errorText();
    EXPECT_EQ(r.outcome->finalSize, 700001);
    EXPECT_EQ(r.outcome->totalWritten, 700001);
    EXPECT_TRUE(FaultServer::fileMatches(partPath(), 4, 700001));
    ASSERT_FALSE(r.reports.empty());
    EXPECT_EQ(r.reports.back().totalBytes, 700001);
    // The open end is filled in once the size is known: 700001 bytes make the inclusive end
    // 700000.
    EXPECT_EQ(r.reports.back().segments.at(0).end, 700000);
  }
}

TEST_F(SegmentedDownloadTest, RepliesThatDoNotFitTheFile) {
  struct Case {
    const char* name;
    std::string knobs;
    bool ranged;
    std::string error;
  };
  // Another total in a 206 is proof of a changed file and is reported as such. A reply from the
  // wrong offset could be a passing fault, so it is retried and ends as exhausted retries with the
  // last status.
  const std::vector<Case> cases = {
      {"200 to ranged requests", "range=ignore", true, "Server ignored range requests"},
      {"206 with another total", "range=bad_total&total=999999", true,
       "File changed on the server during the download (new size)"},
      {"206 from the wrong offset", "range=wrong_start&offset=4096", true,
       "Gave up after repeated failures: HTTP 206"},
      {"the file changes midway", "change_after=1&size2=600000&rate=400000", true,
       "File changed on the server during the download (new size)"},
      {"single stream of a longer file", "size=600000", false,
       "Gave up after repeated failures: HTTP 200"},
      {"single stream of unknown length past the size", "size=600000&len=none", false,
       "Gave up after repeated failures: HTTP 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_ = FaultServer::uniqueScenario() + "-" + std::to_string(&c - cases.data());
    fs::remove(partPath());
    const int64_t size = 500000;
    // The search for "size=" does not match "size2=", so the case where the file changes midway
    // still starts with a file of 500000 bytes.
    std::string knobs =
        c.knobs.find("size=") == std::string::npos ? "size=500000&" + c.knobs : c.knobs;
    // One retry is enough to tell errors that are retried from those that end the run, and it
    // keeps the cases short.
    RunResult r = run(config(url(knobs), size, c.ranged, 2, 1), sink(size));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.errorText(), c.error);
  }
}

TEST_F(SegmentedDownloadTest, MidBodyStallTimesOutAfterTheRequestTimeout) {
  // With no retries allowed, the first time-out ends the run. The reply has long begun by byte
  // 200000, so this is about silence within a body and not about a missing reply.
  auto cfg = config(url("size=1048576&stall_at=200000&stall=30"), MiB, true, 1, 0);
  cfg.options.requestTimeout = 5;
  auto t0 = SteadyClock::now();
  RunResult r = run(std::move(cfg), sink(MiB));
  // Within the server's 30 s stall (after it the body would go on), not before the time-out.
  ASSERT_TRUE(isCase(r, [](const DownloadError& e) {
    return e.is<DownloadError::ExhaustedRetries>();
  })) << r.errorText();
  // Half a second under the time-out leaves room for how timers are rounded.
  EXPECT_GE(SteadyClock::now() - t0, 4500ms);
}

TEST_F(SegmentedDownloadTest, EndsWithoutRequests) {
  {
    SCOPED_TRACE("cancel before run");
    RunResult r = run(config(url("size=300000"), 300000, true, 2), sink(300000), {},
                      [](SegmentedDownload& e) { e.cancel(); });
    ASSERT_TRUE(isCase(r, [](const DownloadError& e) { return e.isCancelled(); }));
    EXPECT_TRUE(r.reports.empty());
    // Nothing was fetched, so there is nothing to resume and no record may appear.
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_TRUE(server().settledLog(scenario_).empty());
  }
  {
    SCOPED_TRACE("empty file");
    fs::remove(partPath());
    // An old record that does not fit is in the way on purpose. The run has to replace it with its
    // own claim.
    std::ofstream(recordPath()) << "{}";
    RunResult r = run(config(url("size=0"), 0, true, 4), sink(0));
    ASSERT_TRUE(r.outcome) << r.errorText();
    EXPECT_EQ(r.outcome->totalWritten, 0);
    EXPECT_EQ(r.outcome->finalSize, 0);
    // Even a transfer without any work sends one final report, so a display that waits for it gets
    // its end state.
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_TRUE(r.reports.back().segments.empty());
    expectFinishedClaim(0);
  }
  {
    SCOPED_TRACE("everything already resumed");
    auto cfg = config(url("size=300000"), 300000, true, 2);
    // Both segments have current one past their end, so they are complete, and they are given in
    // the wrong order to check the sorting.
    cfg.resumeSegments = {{150000, 299999, 300000}, {0, 149999, 150000}};
    RunResult r = run(std::move(cfg), sink(300000, false));
    ASSERT_TRUE(r.outcome) << r.errorText();
    EXPECT_EQ(r.outcome->resumedBytes, 300000);
    EXPECT_EQ(r.outcome->totalWritten, 300000);
    EXPECT_EQ(r.reports.back().segments.at(0).start, 0);  // sorted by start
    // The three parts share one scenario, so the empty log also covers the run for the empty file.
    EXPECT_TRUE(server().settledLog(scenario_).empty());
  }
}

}  // namespace
}  // namespace zelto
