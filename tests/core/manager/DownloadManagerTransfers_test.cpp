// test-labels: threaded
// The manager with the production runners: real downloads from the fault server, on runner
// threads, folded into the items on a real-time test loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "FakeCredentialStores.hpp"
#include "FaultServer.hpp"
#include "ScratchDir.hpp"
#include "TestLoop.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/ProductionRunnerFactory.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
namespace fs = std::filesystem;
using ItemPtr = std::shared_ptr<DownloadItem>;
using std::chrono::seconds;
using test::FaultServer;

// Runs DownloadManager with real transfers against a fault server and checks the files left on
// disk, the items, the callbacks and the saved state. The add helper builds an address whose knobs
// set the size, content seed or fault, and server.set changes the behaviour for the whole scenario
// while transfers run. Transfers work on their own threads and reach the items only while the loop
// runs, which waitFor takes care of. Managers made within one test share a scratch folder, so a
// second one picks up the state file and part files of the first.
class ManagerTransfersTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::TestLoop loop{test::TestLoop::Time::realTime};
  FaultServer& server = FaultServer::instance();
  // The server is shared, so a scenario name of its own keeps each test's settings, counters and
  // request log apart from the others.
  const std::string sc = FaultServer::uniqueScenario();
  std::unique_ptr<DownloadManager> m;
  std::vector<ItemPtr> completed, failed;

  void SetUp() override { m = make(); }
  // The members completed and failed are declared after m and would be destroyed before it.
  // Resetting m here ends the transfers while everything the callbacks touch still exists.
  void TearDown() override { m.reset(); }

  // Uses the same paths on each call, so a call after m.reset() acts as a restart of the program
  // on the same data.
  std::unique_ptr<DownloadManager> make() {
    Paths p;
    p.dataDir = scratch / "data";
    p.downloadsDir = dl();
    p.homeDir = scratch.path();
    p.tmpDir = scratch.path();
    auto mgr =
        std::make_unique<DownloadManager>(loop, std::make_shared<ProductionRunnerFactory>(p),
                                          std::make_shared<test::MemoryCredentialStore>(), p);
    // Loading may already have started downloads, but the loop has not run since, so no end can
    // have been delivered before the callbacks are set.
    mgr->setOnCompleted([this](const ItemPtr& i) { completed.push_back(i); });
    mgr->setOnFailed([this](const ItemPtr& i) { failed.push_back(i); });
    return mgr;
  }

  fs::path dl() const { return scratch / "dl"; }
  // The writer is flushed first, since a save may still be pending when the test wants to read it.
  nlohmann::json state() const {
    EXPECT_TRUE(StateWriter::flushAll(std::chrono::seconds(10)));
    return nlohmann::json::parse(test::readFile(scratch / "data" / "state.json"));
  }

  ItemPtr add(const std::string& name, const std::string& knobs, int64_t connections = 4) {
    auto u = Url::parse(server.url(sc, name, knobs));
    EXPECT_TRUE(u);
    return m->add({.url = *u, .connections = connections});
  }

  // Also looks at what no post announces (the server's counters), every 50 ms.
  bool waitFor(const std::function<bool()>& pred, seconds bound = seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!loop.runUntil(pred, std::chrono::milliseconds(50))) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
  }
  bool settle(const ItemPtr& item, S status, seconds bound = seconds(60)) {
    return waitFor([&] { return item->status() == status; }, bound);
  }
  // True once the transfer itself has ended. That also works for a removed item, whose status no
  // longer follows its transfer.
  bool stopped(const ItemPtr& item, seconds bound = seconds(60)) {
    return waitFor([&] { return m && !m->isTransferRunning(item->id()); }, bound);
  }

  // An item without a destination fails the expectation and gives an empty path, so the test goes
  // on to its other checks.
  static fs::path destinationOf(const ItemPtr& item) {
    EXPECT_TRUE(item->destination());
    auto p = item->destination() ? item->destination()->filePath() : std::nullopt;
    return p ? *p : fs::path();
  }
  // Appends to the whole name and does not replace the extension: a.bin becomes a.bin.part.
  static fs::path with(const fs::path& p, const char* suffix) {
    return fs::path(p.string() + suffix);
  }

  // The files in the download folder, by name.
  std::set<std::string> files() const {
    std::set<std::string> names;
    // With an error code, a download folder that does not exist yet gives an empty set and no
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dl(), ec)) names.insert(e.path().filename());
    return names;
  }
};

TEST_F(ManagerTransfersTest, AnAddedDownloadCompletesWithItsFileAndStateFile) {
  // This makes 3150049 bytes, which is not a whole number of MiB, so the file cannot be split into
  // full 1 MiB segments.
  const int64_t size = 3 * 1048576 + 4321;
  auto item = add("movie.bin", "size=" + std::to_string(size) + "&seed=11");
  EXPECT_EQ(item->status(), S::probing);
  ASSERT_TRUE(settle(item, S::completed)) << item->errorMessage().value_or("");

  const fs::path dest = dl() / "movie.bin";
  EXPECT_EQ(destinationOf(item), dest);
  EXPECT_EQ(item->filename(), "movie.bin");
  EXPECT_EQ(item->receivedBytes(), size);
  EXPECT_EQ(item->totalBytes(), size);
  EXPECT_TRUE(item->completedAt());
  // The content follows from the seed and the size, so the file can be checked without a copy to
  // compare it with. The seed must be the one given in the address.
  EXPECT_TRUE(FaultServer::fileMatches(dest, 11, size));
  EXPECT_EQ(files(), std::set<std::string>{"movie.bin"});  // no part file, no record
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], item);
  EXPECT_TRUE(failed.empty());

  auto saved = state()["items"].at(0);
  EXPECT_EQ(saved["status"], "completed");
  EXPECT_EQ(saved["destination"], Url::fromFilePath(dest).text());
  EXPECT_EQ(saved["filename"], "movie.bin");
  EXPECT_EQ(saved["receivedBytes"], size);
  EXPECT_EQ(saved["totalBytes"], size);
}

TEST_F(ManagerTransfersTest, PauseMidwayThenResumeContinuesIntoTheSameFile) {
  const int64_t size = 4 * 1048576;
  // Slows the server down so that the transfer is still under way when the pause comes.
  server.set(sc, "rate=131072");
  auto item = add("big.bin", "size=" + std::to_string(size) + "&seed=5", 4);
  // Waits for 256 KiB, so that there is data worth keeping and a second run that starts over can
  // be told from one that continues.
  ASSERT_TRUE(waitFor([&] { return item->receivedBytes() >= 256 * 1024; }));
  ASSERT_EQ(item->status(), S::downloading);
  const fs::path dest = destinationOf(item);

  m->pause(*item);
  m->resume(*item);  // still running: does nothing, the item still ends paused
  ASSERT_TRUE(settle(item, S::paused, seconds(20)));
  EXPECT_FALSE(item->errorMessage());
  EXPECT_TRUE(completed.empty());
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(fs::exists(with(dest, ".part")));
  EXPECT_TRUE(fs::exists(with(dest, ".zelto")));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(state()["items"].at(0)["status"], "paused");
  // Marks the place in the request log where the second run begins.
  const size_t requestsBefore = server.settledLog(sc).size();

  server.set(sc, "unset=rate");
  m->resume(*item);
  ASSERT_TRUE(settle(item, S::completed)) << item->errorMessage().value_or("");
  EXPECT_EQ(destinationOf(item), dest);
  EXPECT_TRUE(FaultServer::fileMatches(dest, 5, size));
  EXPECT_EQ(files(), std::set<std::string>{"big.bin"});

  // The second run fetched only what was missing: apart from the probe, nothing from byte 0.
  auto log = server.settledLog(sc);
  ASSERT_GT(log.size(), requestsBefore);
  int fromZero = 0;
  for (size_t i = requestsBefore; i < log.size(); ++i) {
    const auto& range = log[i]["range"];
    // Counts requests that fetch data from the start of the file again. A range of [0, 1048575]
    // would count; the probe's [0, 0] does not, nor does an entry without a two-number range.
    if (range.is_array() && range.size() == 2 && range[0] == 0 && range[1] != 0) ++fromZero;
  }
  EXPECT_EQ(fromZero, 0);
}

TEST_F(ManagerTransfersTest, FiveDownloadsWithALimitOfTwo) {
  m->setMaxConcurrentDownloads(2);
  // Keeps the first downloads running long enough to overlap and the later ones waiting.
  server.set(sc, "rate=262144");
  std::vector<ItemPtr> items;
  std::vector<Subscription> subs;
  // Holds the highest active count seen at any item change, so a brief moment above the limit is
  // caught too, not just the state between waits.
  int64_t mostActive = 0;
  for (int i = 0; i < 5; ++i) {
    auto item =
        add("f" + std::to_string(i) + ".bin", "size=262144&seed=" + std::to_string(20 + i), 1);
    // Subscribed after the add, so the start that happens inside add goes unnoticed here; the line
    // after the loop makes up for it.
    subs.push_back(
        item->subscribe([&](FieldMask) { mostActive = std::max(mostActive, m->activeCount()); }));
    items.push_back(item);
  }
  mostActive = std::max(mostActive, m->activeCount());
  EXPECT_EQ(items[2]->status(), S::queued);
  // Waits until no item is active or queued, whatever the outcome. A failed download then shows
  // its text below and does not use up the whole wait.
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(items.begin(), items.end(),
                       [](const ItemPtr& i) { return !i->isActive() && i->status() != S::queued; });
  }));
  // Equal to two, not merely at most two: the limit has to be reached as well as kept.
  EXPECT_EQ(mostActive, 2);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i]->status(), S::completed) << items[i]->errorMessage().value_or("");
    EXPECT_TRUE(FaultServer::fileMatches(destinationOf(items[i]), 20 + i, 262144));
  }
  EXPECT_EQ(completed.size(), 5u);
}

TEST_F(ManagerTransfersTest, TheSameUrlTwiceGivesTwoCorrectFiles) {
  // Slow enough that both run at once, each with its own part file.
  server.set(sc, "rate=524288");
  auto a = add("f.bin", "size=1048576&seed=3", 2);
  auto b = add("f.bin", "size=1048576&seed=3", 2);
  ASSERT_TRUE(
      waitFor([&] { return a->status() == S::downloading && b->status() == S::downloading; }));
  EXPECT_NE(destinationOf(a), destinationOf(b));
  ASSERT_TRUE(settle(a, S::completed)) << a->errorMessage().value_or("");
  ASSERT_TRUE(settle(b, S::completed)) << b->errorMessage().value_or("");
  EXPECT_EQ(files(), (std::set<std::string>{"f.bin", "f (1).bin"}));
  // Which of the two gets the plain name depends on which claims it first, so the names are
  // compared as a set.
  EXPECT_EQ((std::set<std::string>{a->filename(), b->filename()}), files());
  EXPECT_TRUE(FaultServer::fileMatches(dl() / "f.bin", 3, 1048576));
  EXPECT_TRUE(FaultServer::fileMatches(dl() / "f (1).bin", 3, 1048576));
}

TEST_F(ManagerTransfersTest, FailuresEndFailedWithTheirText) {
  // One failing address. The text is left out where it comes from the platform and may differ
  // between systems.
  struct Row {
    const char* what;
    std::string url;
    std::optional<std::string> text;  // none: the platform's text, not compared
  };
  const Row rows[] = {
      {"404", server.url(sc, "gone.bin", "status=404"), "Server returned HTTP 404"},
      {"connection refused", "http://127.0.0.1:1/x.bin", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row expects exactly one failed callback of its own.
    failed.clear();
    auto item = m->add({.url = *Url::parse(r.url)});
    ASSERT_TRUE(settle(item, S::failed));
    ASSERT_TRUE(item->errorMessage());
    if (r.text) {
      EXPECT_EQ(item->errorMessage(), r.text);
    }
    EXPECT_FALSE(item->errorMessage()->empty());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], item);
    EXPECT_EQ(state()["items"].back()["errorMessage"], *item->errorMessage());
    // Empties the list, so the next row's entry is again the last one saved.
    m->remove(*item, true);
  }
  EXPECT_TRUE(completed.empty());
  // Neither failure got as far as claiming a file, so the folder holds nothing, not even an empty
  // part file.
  EXPECT_TRUE(files().empty());

  // Resuming clears the text and tries again.
  auto item = add("gone.bin", "status=404");
  ASSERT_TRUE(settle(item, S::failed));
  // The item's address still asks for a 404; the setting on the scenario overrides it, so the same
  // download can succeed on its second try.
  server.set(sc, "unset=status");
  m->resume(*item);
  EXPECT_FALSE(item->errorMessage());
  ASSERT_TRUE(settle(item, S::completed));
}

TEST_F(ManagerTransfersTest, PauseWhileProbingStopsPromptly) {
  auto item = add("slow.bin", "ttfb=60");
  // No item change tells that the request has reached the server, so the server's counter is
  // polled. A pause before that would not show that a waiting request can be broken off.
  ASSERT_TRUE(waitFor([&] { return server.stats(sc)["in_flight"] == 1; }));
  ASSERT_EQ(item->status(), S::probing);
  m->pause(*item);
  EXPECT_EQ(item->status(), S::probing);  // until the transfer reports its end
  ASSERT_TRUE(settle(item, S::paused, seconds(10)));
  EXPECT_FALSE(item->errorMessage());
  EXPECT_FALSE(item->destination());  // stopped before a part file was claimed
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(completed.empty());
  EXPECT_TRUE(failed.empty());

  server.set(sc, "unset=ttfb");
  m->resume(*item);
  ASSERT_TRUE(settle(item, S::completed));
  // The address names neither size nor seed, so the server's defaults apply: seed 1 and 1 MiB.
  EXPECT_TRUE(FaultServer::fileMatches(dl() / "slow.bin", 1, 1048576));
}

// A pause at any moment ends either paused with a resumable part file, or completed with the
// whole file when the transfer was already done; a resume then completes the same file.
TEST_F(ManagerTransfersTest, APauseRacingTheEndLeavesAConsistentDownload) {
  // Names a moment in a download's life; the pause is made at the first item change for which when
  // returns true.
  struct Row {
    const char* what;
    std::function<bool(const DownloadItem&)> when;
  };
  const int64_t size = 2 * 1048576;
  const Row rows[] = {
      {"at once, before the probe", [](const DownloadItem&) { return true; }},
      {"at the start", [](const DownloadItem& i) { return i.status() == S::downloading; }},
      {"at the first bytes", [](const DownloadItem& i) { return i.receivedBytes() > 0; }},
      {"with every byte received",
       [=](const DownloadItem& i) { return i.receivedBytes() == size; }},
  };
  int seed = 40;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Gives each row its own content and file name, race41.bin to race44.bin, so a leftover of one
    // row cannot pass for the file of another.
    ++seed;
    completed.clear();
    const std::string name = "race" + std::to_string(seed) + ".bin";
    auto item = add(name, "size=" + std::to_string(size) + "&seed=" + std::to_string(seed), 4);
    bool paused = false;
    auto pauseNow = [&] {
      // Pausing may change the item and so call this again from within. The paused flag, set
      // before the pause, stops that second entry.
      if (paused || !item->isActive() || !r.when(*item)) return;
      paused = true;
      m->pause(*item);
      // The transfer is still stopping, so this resume must have no effect, and the item may still
      // end up paused.
      m->resume(*item);
    };
    // Called once directly, before the loop has run, to catch the row that pauses at once; the
    // later moments come through the subscription.
    pauseNow();
    auto sub = item->subscribe([&](FieldMask) { pauseNow(); });  // from inside an observer
    // Both ends are valid, as the transfer may have finished before the cancel reached it.
    ASSERT_TRUE(
        waitFor([&] { return item->status() == S::paused || item->status() == S::completed; }));
    ASSERT_TRUE(stopped(item));
    EXPECT_TRUE(paused);
    EXPECT_FALSE(item->errorMessage());
    const fs::path dest = dl() / name;
    if (item->status() == S::paused) {
      // Compares two facts that must agree: the item has a destination exactly when a part file
      // exists for it.
      EXPECT_FALSE(fs::exists(dest));
      // Stopped before the claim: nothing on disk; after it, a part file to resume.
      EXPECT_EQ(fs::exists(with(dest, ".part")), item->destination().has_value());
      EXPECT_TRUE(completed.empty());
      m->resume(*item);
      ASSERT_TRUE(settle(item, S::completed)) << item->errorMessage().value_or("");
    }
    EXPECT_EQ(destinationOf(item), dest);
    // One callback on either path: at the first end if the pause came too late, otherwise after
    // the resume.
    EXPECT_EQ(completed.size(), 1u);
    EXPECT_TRUE(FaultServer::fileMatches(dest, seed, size));
    EXPECT_FALSE(fs::exists(with(dest, ".part")));
    EXPECT_FALSE(fs::exists(with(dest, ".zelto")));
  }
}

TEST_F(ManagerTransfersTest, RemovingAnActiveDownloadWithFilesLeavesNothingBehind) {
  // With a single slot, b can start only when a gives up its place.
  m->setMaxConcurrentDownloads(1);
  server.set(sc, "rate=131072");
  auto a = add("a.bin", "size=4194304&seed=7", 2);
  auto b = add("b.bin", "size=65536&seed=8", 1);
  // By now a has claimed its destination and has a part file, so the removal has something to
  // delete.
  ASSERT_TRUE(waitFor([&] { return a->receivedBytes() >= 128 * 1024; }));
  const fs::path dest = destinationOf(a);
  scratch.write("dl/unrelated.txt", "stays");

  m->remove(*a, true);
  EXPECT_EQ(m->item(a->id()), nullptr);
  // The transfer outlives its item: the list has already forgotten a while its runner is still
  // stopping.
  EXPECT_TRUE(m->isTransferRunning(a->id()));
  EXPECT_EQ(b->status(), S::probing);  // the removed one no longer holds the slot
  ASSERT_TRUE(stopped(a, seconds(20)));
  EXPECT_FALSE(fs::exists(with(dest, ".part")));
  EXPECT_FALSE(fs::exists(with(dest, ".zelto")));  // also the record saved while stopping
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(completed.empty());
  EXPECT_TRUE(failed.empty());

  server.set(sc, "unset=rate");
  ASSERT_TRUE(settle(b, S::completed));
  // The removal took only what belonged to a; a file that was in the folder for other reasons
  // stays.
  EXPECT_EQ(files(), (std::set<std::string>{"b.bin", "unrelated.txt"}));
  EXPECT_EQ(state()["items"].size(), 1u);
}

// Quit: pause all, wait until nothing is active, queue again what the pause stopped, save; the
// next run continues every download from its part file.
TEST_F(ManagerTransfersTest, QuitStyleStopAndRestartContinuesEveryDownload) {
  const int64_t size = 2 * 1048576;
  server.set(sc, "rate=131072");
  std::vector<ItemPtr> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(add("q" + std::to_string(i) + ".bin",
                        "size=" + std::to_string(size) + "&seed=" + std::to_string(60 + i), 2));
  }
  auto queuedOne = add("q3.bin", "size=65536&seed=63", 1);  // the limit is 3: it waits
  // Bytes in each of the three mean that each has a destination and a part file to continue from.
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(items.begin(), items.end(),
                       [](const ItemPtr& i) { return i->receivedBytes() > 0; });
  }));
  m->pauseAll();
  EXPECT_EQ(queuedOne->status(), S::paused);
  ASSERT_TRUE(waitFor([&] { return m->activeCount() == 0; }, seconds(20)));
  std::vector<fs::path> dests;
  for (const auto& i : items) {
    EXPECT_EQ(i->status(), S::paused);
    EXPECT_FALSE(i->errorMessage());
    dests.push_back(destinationOf(i));
    EXPECT_TRUE(fs::exists(with(dests.back(), ".zelto")));
    // Set on the item itself, which does not wake the scheduler. The queued fourth item is left
    // paused, so the restart can tell the two kinds apart.
    i->setStatus(S::queued);
  }
  EXPECT_TRUE(failed.empty());
  // Moves nothing; it is called to get the list saved with the statuses just set.
  m->move({}, 0);
  for (const auto& i : items) ASSERT_TRUE(stopped(i));
  m.reset();

  server.set(sc, "unset=rate");
  m = make();
  ASSERT_EQ(m->items().size(), 4u);
  // Looks at the first three only. The fourth was saved as paused and does not start by itself, so
  // including it would run into the time limit.
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(m->items().begin(), m->items().begin() + 3,
                       [](const ItemPtr& i) { return i->status() == S::completed; });
  }));
  for (int i = 0; i < 3; ++i) {
    // The list keeps its order over the restart, so item i still belongs to destination i, and the
    // same path shows that no new name was chosen.
    EXPECT_EQ(destinationOf(m->items()[i]), dests[i]);
    EXPECT_TRUE(FaultServer::fileMatches(dests[i], 60 + i, size));
  }
  EXPECT_EQ(m->items()[3]->status(), S::paused);
}

// Destroying the manager mid-transfer cancels and joins the runners; what they leave behind
// is resumable, and a removal with files still takes its files.
TEST_F(ManagerTransfersTest, DestroyingTheManagerStopsItsTransfers) {
  const int64_t size = 4 * 1048576;
  server.set(sc, "rate=131072");
  auto a = add("keep.bin", "size=" + std::to_string(size) + "&seed=81", 2);
  auto b = add("drop.bin", "size=" + std::to_string(size) + "&seed=82", 2);
  ASSERT_TRUE(waitFor([&] { return a->receivedBytes() > 0 && b->receivedBytes() > 0; }));
  const fs::path keep = destinationOf(a), drop = destinationOf(b);
  // The loop does not run between this and the reset, so deleting the files falls to the manager's
  // destruction.
  m->remove(*b, true);

  // Returns after the runners have ended, so the files can be checked straight away.
  m.reset();
  loop.runPending();  // posts of the gone manager run nothing
  // Still a part file: the runners were cancelled, not waited for to the end.
  EXPECT_TRUE(fs::exists(with(keep, ".part")));
  EXPECT_TRUE(fs::exists(with(keep, ".zelto")));
  EXPECT_FALSE(fs::exists(with(drop, ".part")));
  EXPECT_FALSE(fs::exists(with(drop, ".zelto")));

  server.set(sc, "unset=rate");
  m = make();
  // The removal of b had been saved, so only a comes back. It was never paused, and it starts
  // again without a resume call.
  ASSERT_EQ(m->items().size(), 1u);
  auto again = m->items()[0];
  ASSERT_TRUE(settle(again, S::completed)) << again->errorMessage().value_or("");
  EXPECT_EQ(destinationOf(again), keep);
  EXPECT_TRUE(FaultServer::fileMatches(keep, 81, size));
  // The part file was continued into the finished file, and the dropped download left no trace in
  // the folder.
  EXPECT_EQ(files(), std::set<std::string>{"keep.bin"});
}

}  // namespace
}  // namespace zelto
