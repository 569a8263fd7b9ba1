// The part file and record on disk as other processes, a killed run and strange entries leave
// them. The second process is the built zelto-fetch.
// test-labels: threaded
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FaultServer.hpp"
#include "ScratchDir.hpp"
#include "engine/Downloader.hpp"
#include "engine/FileSink.hpp"
#include "engine/ResumeStore.hpp"
#include "engine/TransferError.hpp"
#include "platform/Process.hpp"
#include "platform/TestPoints.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::FaultServer;

DownloadOptions options(int64_t connections) {
  return DownloadOptions(connections, 65536, 3, 5, {}, DownloadOptions::defaultUserAgent, true,
                         true, std::nullopt);
}

struct Outcome {
  std::optional<DownloadResult> result;
  std::optional<TransferError> error;
  std::vector<fs::path> started;
  fs::path destination() const { return *result->destination.filePath(); }
};

Outcome fetch(const std::string& link, const fs::path& to, int64_t connections = 4) {
  Outcome out;
  Downloader d(options(connections));
  try {
    out.result =
        d.download(*Url::parse(link), {}, to,
                   [&](const fs::path& dest, const RemoteInfo&) { out.started.push_back(dest); });
  } catch (const TransferError& e) {
    out.error = e;
  }
  return out;
}

#define EXPECT_OK(o) \
  ASSERT_TRUE((o).result) << ((o).error ? (o).error->description() : std::string("no result"))

// zelto-fetch URL DIR in a process of its own.
std::shared_ptr<ChildProcess> startFetch(const std::string& link, const fs::path& dir) {
  auto child = ChildProcess::make(ZELTO_FETCH, {"--connections", "4", link, dir.string()});
  child->spawn();
  return child;
}

// Its output and wait status.
std::pair<std::string, int> outputAndStatus(ChildProcess& child) {
  std::string text;
  char buf[4096];
  while (size_t n = child.read(buf, sizeof buf)) text.append(buf, n);
  return {text, child.wait().value_or(-1)};
}

// Its result line; "exit <status>" appended when it did not exit with 0.
std::string finish(ChildProcess& child) {
  auto [text, status] = outputAndStatus(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "exit " + std::to_string(status);
  return text;
}

// Until a request of the scenario is held by the server's hold_at. A probe does not count:
// a server that ignores ranges sends it the whole file, into buffers that may pass the hold.
void waitUntilHeld(const std::string& scenario) {
  const nlohmann::json probe = {0, 0};
  auto held = [&](const nlohmann::json& log) {
    for (const auto& entry : log) {
      if (entry.value("held", false) && entry["t_end"].is_null() && entry["range"] != probe) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(held(FaultServer::instance().logWhen(scenario, held))) << "no request was held";
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(DownloaderPartFiles, SecondProcessOnTheSameUrlTakesTheNextName) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  const int64_t size = 3000000;
  std::string scenario = FaultServer::uniqueScenario();
  // The first download waits mid-body, holding its part file, until released.
  std::string link = server.url(scenario, "f.bin",
                                "size=" + std::to_string(size) + "&hold_at=500000&hold_times=1");
  Outcome first;
  std::thread running([&] { first = fetch(link, dir.path(), 1); });
  waitUntilHeld(scenario);

  std::string line = finish(*startFetch(link, dir.path()));
  EXPECT_EQ(line.substr(0, line.find(" bytes ")), "ok " + (dir / "f (1).bin").string()) << line;

  server.set(scenario, "release=1");
  running.join();
  EXPECT_OK(first);
  EXPECT_EQ(first.destination(), dir / "f.bin");
  EXPECT_TRUE(FaultServer::fileMatches(dir / "f.bin", 1, size));
  EXPECT_TRUE(FaultServer::fileMatches(dir / "f (1).bin", 1, size));
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"f.bin", "f (1).bin"}));
}

TEST(DownloaderPartFiles, KilledRunIsTakenUpUnderTheSameName) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    const char* knobs;
    bool singleStream;
  };
  const Case cases[] = {
      {"ranged, killed before its first periodic record", "", false},
      {"single stream, which never saves ranges", "range=ignore&", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const int64_t size = 2000000;
    std::string scenario = FaultServer::uniqueScenario();
    std::string link =
        server.url(scenario, "f.bin",
                   std::string(c.knobs) + "size=" + std::to_string(size) + "&hold_at=500000");
    {
      auto killed = startFetch(link, dir.path());
      waitUntilHeld(scenario);
      killed->kill();
      finish(*killed);
    }
    server.set(scenario, "release=1");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"f.bin.part", "f.bin.zelto"}));
    auto record = ResumeStore::load(dir / "f.bin.zelto");
    ASSERT_TRUE(record);
    if (c.singleStream) {
      EXPECT_TRUE(record->isClaim());
    }

    Outcome again = fetch(link, dir.path());
    EXPECT_OK(again);
    EXPECT_EQ(again.started, std::vector<fs::path>{dir / "f.bin"});
    EXPECT_TRUE(FaultServer::fileMatches(dir / "f.bin", 1, size));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f.bin"});
  }
}

// Where the part file or record would be lies something that is not a regular file. The target
// names the file itself, so that the old files there would count as this download's own.
TEST(DownloaderPartFiles, OddEntriesWhereOurFilesWouldBeArePassedOver) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* what;
    const char* entry;
    bool fifo;  // else a link to a file holding "theirs"
  };
  const Case cases[] = {
      {"FIFO as the record", "f.bin.zelto", true},
      {"FIFO as the part file", "f.bin.part", true},
      {"link as the record", "f.bin.zelto", false},
      {"link as the part file", "f.bin.part", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const fs::path entry = dir / c.entry;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
    } else {
      dir.write("theirs", "theirs");
      fs::create_symlink(dir / "theirs", entry);
    }
    std::string link = server.url(FaultServer::uniqueScenario(), "f.bin", "size=300000");
    Outcome o = fetch(link, dir / "f.bin");
    EXPECT_OK(o);
    EXPECT_EQ(o.destination(), dir / "f (1).bin");
    EXPECT_TRUE(FaultServer::fileMatches(o.destination(), 1, 300000));
    struct stat st;
    ASSERT_EQ(lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode), true);
    if (!c.fifo) {
      EXPECT_EQ(test::readFile(dir / "theirs"), "theirs");
    }
  }
}

// Each first run dies by SIGKILL at one step of a download's life (the step's name in
// platform/TestPoints.hpp); the next start takes up what it left and ends with the one complete
// file under its name and nothing beside it.
TEST(DownloaderPartFiles, ACrashAtAnyStepIsTakenUpByTheNextStart) {
  auto& server = FaultServer::instance();
  struct Case {
    const char* step;
    const char* what;
    const char* knobs;
    bool fetchesAgain;
  };
  const Case cases[] = {
      {"temporary synced", "the claim's temporary, before anything else exists", "", true},
      {"claim written", "the claim, before the part file", "", true},
      {"part created", "the part file, before its lock", "", true},
      // The transfer is held until its first periodic record.
      {"temporary synced#2", "a record's temporary, mid-transfer", "hold_at=500000&hold_times=1&",
       true},
      {"transfer finished", "the ranges given way to the claim", "", true},
      {"before move", "the complete part file", "", true},
      {"after move", "the file in place, its claim beside it", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + ": " + c.what);
    test::ScratchDir dir;
    const int64_t size = 2000000;
    std::string scenario = FaultServer::uniqueScenario();
    std::string link =
        server.url(scenario, "f.bin", std::string(c.knobs) + "size=" + std::to_string(size));
    auto crashed = ChildProcess::make(ZELTO_FETCH_AND_CRASH, {c.step, link, dir.path().string()});
    crashed->spawn();
    auto [output, status] = outputAndStatus(*crashed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << output;
    server.set(scenario, "release=1");
    const size_t asked = server.settledLog(scenario).size();

    Outcome again = fetch(link, dir.path());
    EXPECT_OK(again);
    EXPECT_EQ(again.destination(), dir / "f.bin");
    EXPECT_TRUE(FaultServer::fileMatches(dir / "f.bin", 1, size));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f.bin"});
    auto log = server.settledLog(scenario);
    if (c.fetchesAgain) {
      EXPECT_EQ(again.started, std::vector<fs::path>{dir / "f.bin"});
    } else {
      // Only the probe, which names the file.
      EXPECT_TRUE(again.started.empty());
      ASSERT_EQ(log.size(), asked + 1);
      EXPECT_EQ(log.back()["range"], nlohmann::json({0, 0}));
    }
  }
}

std::string watchedFolder;    // of the download whose files are watched
std::atomic<int> unnamed{0};  // steps met with a part file and no record beside it
int partFileAlwaysNamed(std::string_view, const fs::path& path) {
  const fs::path dir = path.parent_path();
  struct stat st;
  if (dir == watchedFolder && ::lstat((dir / "f.bin.part").c_str(), &st) == 0 &&
      ::lstat((dir / "f.bin.zelto").c_str(), &st) != 0) {
    ++unnamed;
  }
  return 0;
}

// Every way of starting the part file's bytes over keeps it named by a record at each step: a
// claim replaces the record in one step, never after it is gone.
TEST(DownloaderPartFiles, StartingOverNeverLeavesThePartFileUnnamed) {
  auto& server = FaultServer::instance();
  const int64_t size = 2000000;
  struct Case {
    const char* what;
    const char* knobs;
    const char* between;  // set before a second start; none: one start
    uint64_t seed;        // of the finished file; 0: the download fails
  };
  const Case cases[] = {
      {"the file replaced during the transfer", "change_after=3", nullptr, 2},
      {"the resumed bytes of another file", "", "seed=2", 2},
      {"the file replaced again and again", "change_every=3", nullptr, 0},
      {"ranges ignored after the probe", "range=probe_only", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const std::string scenario = FaultServer::uniqueScenario();
    const std::string link =
        server.url(scenario, "f.bin", std::string(c.knobs) + "&size=" + std::to_string(size));
    watchedFolder = dir.path().string();
    unnamed = 0;
    testpoint::setHandler(partFileAlwaysNamed);
    if (c.between) {
      // Seconds for the whole file: the pause comes at a quarter.
      server.set(scenario, "rate=200000");
      Downloader first(options(4));
      EXPECT_THROW(first.download(*Url::parse(link), {}, dir.path(), {},
                                  [&](const DownloadProgress& p) {
                                    if (p.receivedBytes >= size / 4) first.cancel();
                                  }),
                   TransferError);
      ASSERT_TRUE(fs::exists(dir / "f.bin.zelto"));
      server.set(scenario, std::string("unset=rate&") + c.between);
    }
    Outcome o = fetch(link, dir.path());
    testpoint::setHandler(nullptr);
    EXPECT_EQ(unnamed.load(), 0);
    if (c.seed == 0) {
      ASSERT_TRUE(o.error) << "finished";
      EXPECT_TRUE(fs::is_empty(dir.path()));
    } else {
      EXPECT_OK(o);
      EXPECT_TRUE(FaultServer::fileMatches(dir / "f.bin", c.seed, size));
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f.bin"});
    }
  }
}

std::string fullFolder;  // where the disk has no room left
int noRoomForRecords(std::string_view step, const fs::path& path) {
  return step == "temporary synced" && path.parent_path() == fullFolder ? ENOSPC : 0;
}

// A disk that is full from the start takes no record, and would take a sparse part file but
// none of its bytes. Nothing is left that keeps the name from the next start.
TEST(DownloaderPartFiles, ADiskFullAtTheStartLeavesNothing) {
  auto& server = FaultServer::instance();
  test::ScratchDir dir;
  std::string link = server.url(FaultServer::uniqueScenario(), "f.bin", "size=300000");
  fullFolder = dir.path().string();
  testpoint::setHandler(noRoomForRecords);
  FileSink::Fault noRoom;
  noRoom.writeAt = 0;
  FileSink::setFault(dir / "f.bin.part", noRoom);
  Outcome full = fetch(link, dir.path());
  testpoint::setHandler(nullptr);
  FileSink::clearAllFaults();
  ASSERT_TRUE(full.error) << "finished";
  ASSERT_TRUE(full.error->downloadError()) << full.error->description();
  EXPECT_TRUE(full.error->downloadError()->is<DownloadError::Io>()) << full.error->description();
  EXPECT_TRUE(fs::is_empty(dir.path()));

  Outcome freed = fetch(link, dir.path());
  EXPECT_OK(freed);
  EXPECT_EQ(freed.destination(), dir / "f.bin");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f.bin"});
}

}  // namespace
}  // namespace zelto
