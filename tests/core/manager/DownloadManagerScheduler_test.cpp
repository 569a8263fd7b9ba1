// test-labels: threaded
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ManagerFixture.hpp"
#include "engine/TransferError.hpp"
#include "manager/DownloadManager.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
namespace fs = std::filesystem;
using ItemPtr = std::shared_ptr<DownloadItem>;

// Checks how DownloadManager queues, starts, stops, removes and reloads downloads, with scripted
// runners standing in for real transfers. A test adds items, fetches the n-th runner made and
// tells it to start, report progress or end. These reports reach the items through the loop, so a
// test waits with settle, drain or waitFor before it checks them. Runner numbers count starts, not
// downloads: a resumed download gets a new runner, so the order of adds and resumes fixes the
// indices. The runner list outlives the manager, which lets a test replace the manager and go on
// counting.
class SchedulerTest : public test::ManagerFixture {
 protected:
  std::unique_ptr<DownloadManager> m;
  std::vector<ItemPtr> completed, failed;

  void SetUp() override {
    m = make();
    m->setOnCompleted([this](const ItemPtr& i) { completed.push_back(i); });
    m->setOnFailed([this](const ItemPtr& i) { failed.push_back(i); });
  }

  // With start false the item stays paused and gets no runner. The shared pointer keeps the item
  // readable after the manager has dropped it.
  ItemPtr add(const std::string& name, bool start = true) {
    return m->add({.url = url("https://example.com/" + name), .startImmediately = start});
  }
  // Waits until the run has been entered, so that a script does not act on a run that has yet to
  // begin. If no n-th runner exists, the expectation fails and null comes back.
  std::shared_ptr<test::ScriptedRunner> runner(size_t n) {
    auto r = runners->runner(n);
    EXPECT_TRUE(r) << "runner " << n << " was never made";
    if (r) {
      EXPECT_TRUE(r->waitEntered());
    }
    return r;
  }
  // The average of 123.5 is a marker: EndsAreClassified looks for the same value in the completed
  // item.
  DownloadResult result(const fs::path& dest, int64_t bytes) {
    DownloadResult r;
    r.destination = Url::fromFilePath(dest);
    r.bytes = bytes;
    r.averageBytesPerSecond = 123.5;
    return r;
  }
  // Waits for the status alone. The item of a removed download keeps its old status, so tests wait
  // for such an end with drain instead.
  bool settle(const ItemPtr& item, S status) {
    return waitFor([&] { return item->status() == status; });
  }
  // Lets the end of the download's transfer arrive.
  void drain(const ItemPtr& item) {
    // The predicate tests m first, because some tests reset the manager. A failed ASSERT leaves
    // this helper only; the calling test goes on.
    ASSERT_TRUE(waitFor([&] { return m && !m->isTransferRunning(item->id()); }));
  }
};

TEST_F(SchedulerTest, StartsQueuedDownloadsInListOrderUpToTheLimit) {
  // The paused item sits between b and c in the list, so c can start only if the scheduler steps
  // over it.
  m->setMaxConcurrentDownloads(2);
  auto a = add("a"), b = add("b"), paused = add("p", false), c = add("c");
  EXPECT_EQ(a->status(), S::probing);
  EXPECT_EQ(b->status(), S::probing);
  EXPECT_EQ(c->status(), S::queued);
  // Runners are made in start order: 0 is a and 1 is b. The paused item gets none, so c will be
  // runner 2.
  EXPECT_EQ(runners->count(), 2u);
  EXPECT_EQ(runner(0)->url(), a->url());

  // The end of a frees one of the two slots, and c takes it in the same step that completes a.
  runner(0)->finish(result(dl() / "a", 10));
  ASSERT_TRUE(settle(a, S::completed));
  EXPECT_EQ(c->status(), S::probing);  // the paused one is skipped
  EXPECT_EQ(paused->status(), S::paused);
  EXPECT_EQ(runner(2)->url(), c->url());

  // A raised limit starts more at once; a lowered one stops nothing.
  auto d = add("d"), e = add("e");
  EXPECT_EQ(d->status(), S::queued);
  // With b and c active, a limit of four leaves two free slots. Both d and e start inside this
  // call, without the loop running, and become runners 3 and 4.
  m->setMaxConcurrentDownloads(4);
  EXPECT_EQ(d->status(), S::probing);
  EXPECT_EQ(e->status(), S::probing);
  m->setMaxConcurrentDownloads(1);
  EXPECT_EQ(m->activeCount(), 4);
  auto f = add("f");
  runner(1)->finish(result(dl() / "b", 1));
  ASSERT_TRUE(settle(b, S::completed));
  EXPECT_EQ(f->status(), S::queued);  // still three active above the limit of one
  // While c, d and e run, the active count goes 3, 2, 1, and f has to wait until it reaches 0,
  // below the limit of one. It is then the sixth runner made.
  for (size_t n : {2, 3, 4}) runner(n)->finish(result(dl() / "x", 1));
  ASSERT_TRUE(waitFor([&] { return f->status() == S::probing; }));
  EXPECT_EQ(runners->count(), 6u);
}

TEST_F(SchedulerTest, AnEqualLimitAssignmentStillSchedules) {
  auto a = add("a", false);
  // Collects the announced setting changes. It stays empty because assigning the same limit
  // changes no setting, even though the call still runs the scheduler.
  std::vector<DownloadManager::Setting> heard;
  auto sub = m->subscribeSettings([&](DownloadManager::Setting s) { heard.push_back(s); });
  // Setting the status on the item itself starts nothing; the item waits for the next scheduling
  // pass, which the equal assignment below brings.
  a->setStatus(S::queued);  // as the app's quit step does, without the manager
  EXPECT_EQ(runners->count(), 0u);
  m->setMaxConcurrentDownloads(m->maxConcurrentDownloads());
  EXPECT_EQ(a->status(), S::probing);
  EXPECT_TRUE(heard.empty());
}

TEST_F(SchedulerTest, NothingStartsWhileLoadingAndLoadingDoesNotSave) {
  // The first manager goes before the state file is replaced by hand, so that it cannot save over
  // the prepared text.
  m.reset();
  nlohmann::json items = nlohmann::json::array();
  // Item 0 is stored as downloading, as after a run that ended mid-transfer. It is expected to
  // start again like a queued one, so with a limit of two, items 0 and 1 start and item 2 waits.
  for (int n = 0; n < 3; ++n) {
    items.push_back({{"id", Uuid::random().text()},
                     {"url", "https://example.com/" + std::to_string(n)},
                     {"mirrors", nlohmann::json::array()},
                     {"directory", dlUrl().text()},
                     {"connections", 4},
                     {"filename", std::to_string(n)},
                     {"status", n == 0 ? "downloading" : "queued"},
                     {"errorMessage", "from an earlier run"},
                     {"receivedBytes", 0},
                     {"averageBytesPerSecond", 0},
                     {"addedAt", 1}});
  }
  writeStateText(nlohmann::json{
      {"items", items},
      {"maxConcurrentDownloads", 2},
      {"connectionsPerDownload", 16},
      {"defaultDirectory", dlUrl().text()},
      {"autoStart",
       true}}.dump());
  // Taken before the new manager exists. The later comparison is of the whole text, so even a save
  // with equal meaning but other formatting would show.
  const std::string before = stateText();
  m = make();
  ASSERT_EQ(m->items().size(), 3u);
  // One pass after the list is in place: the first two in list order.
  EXPECT_EQ(runners->count(), 2u);
  EXPECT_EQ(runner(0)->url().text(), "https://example.com/0");
  EXPECT_EQ(runner(1)->url().text(), "https://example.com/1");
  EXPECT_EQ(m->items()[2]->status(), S::queued);
  EXPECT_FALSE(m->items()[0]->errorMessage());  // a start clears the text
  EXPECT_EQ(m->items()[2]->errorMessage(), "from an earlier run");
  EXPECT_EQ(stateText(), before);  // neither loading nor starting saves
}

TEST_F(SchedulerTest, StartOptionsAndTargets) {
  // Pairs the connection count asked for with the count the runner receives. The handover keeps it
  // within 1 to 64: -4 becomes 1, 16 stays, 100 becomes 64. The item itself keeps the number that
  // was asked for.
  struct Row {
    int64_t connections;
    int64_t handed;
  };
  const Row rows[] = {{0, 1}, {-4, 1}, {1, 1}, {16, 16}, {64, 64}, {100, 64}};
  // No row's transfer ends, so all six stay active together. With a limit below six a later row
  // would stay queued and have no runner to look at.
  m->setMaxConcurrentDownloads(100);
  size_t n = 0;
  for (const auto& r : rows) {
    auto item = m->add({.url = url("https://example.com/f"),
                        .mirrors = {url("https://mirror.example/f")},
                        .connections = r.connections,
                        .sha256 = std::string("cafe"),
                        .headers = {{"Referer", "https://example.com/"}, {"Cookie", "c=1"}}});
    auto run = runner(n++);
    const DownloadOptions& o = run->httpOptions;
    EXPECT_EQ(o.connections, r.handed);
    EXPECT_EQ(item->connections(), r.connections);
    EXPECT_EQ(o.minSegmentSize, 1048576);
    EXPECT_EQ(o.maxRetries, 12);
    EXPECT_EQ(o.requestTimeout, 20.0);
    EXPECT_EQ(o.headers, (Headers{{"Cookie", "c=1"}, {"Referer", "https://example.com/"}}));
    EXPECT_EQ(o.userAgent, "Zelto/1.0 (Linux)");
    EXPECT_TRUE(o.dynamicSplit);
    EXPECT_TRUE(o.resume);
    EXPECT_EQ(o.expectedSHA256, "cafe");
    EXPECT_EQ(run->mirrors(), std::vector<Url>{url("https://mirror.example/f")});
    // Appending an empty path adds a trailing separator. That makes the target differ from the
    // plain dl() and tells "choose a name in here" apart from a path that names a file.
    EXPECT_EQ(run->target(), dl() / "");  // the folder, marked as one
  }
}

TEST_F(SchedulerTest, AResumedDownloadIsHandedTheDestinationItReservedBefore) {
  auto never = add("never");
  auto r0 = runner(0);
  m->pause(*never);
  // A resume does nothing while the old transfer is still running, so its end has to arrive first.
  drain(never);
  EXPECT_EQ(never->status(), S::paused);
  m->resume(*never);
  EXPECT_EQ(runner(1)->target(), dl() / "");  // never reached its start: the folder again

  RemoteInfo info;
  info.totalSize = 5000;
  // The start report carries the name the transfer reserved. From here on the item's destination
  // is a file and no longer just a folder to choose in.
  runner(1)->start(dl() / "never (1).bin", info);
  ASSERT_TRUE(settle(never, S::downloading));
  EXPECT_EQ(never->destination(), Url::fromFilePath(dl() / "never (1).bin"));
  EXPECT_EQ(never->filename(), "never (1).bin");
  EXPECT_EQ(never->totalBytes(), 5000);
  EXPECT_EQ(state()["items"][0]["status"], "downloading");  // the start saves
  m->pause(*never);
  drain(never);
  m->resume(*never);
  // The third run is handed the file path itself. Given only the folder, it would have to choose a
  // name again and could not tell which part file is its own.
  EXPECT_EQ(runner(2)->target(), dl() / "never (1).bin");
}

TEST_F(SchedulerTest, ProgressIsCopiedIntoTheItem) {
  auto a = add("a");
  RemoteInfo info;
  info.totalSize = 1000;
  runner(0)->start(dl() / "a", info);
  DownloadProgress p;
  p.receivedBytes = 300;
  p.bytesPerSecond = 50;
  p.activeConnections = 3;
  p.connectionLimit = 4;
  // The figures agree with the 300 bytes received: 200 from the segment that starts at 0 and 100
  // from the one that starts at 500.
  p.segments = {{0, 499, 200, true, 0}, {500, 999, 600, true, 1}};
  p.peers = 7;
  p.uploadedBytes = 11;
  runner(0)->progress(p);
  // Sent right after p. The 11 uploaded bytes checked below can only have come from p, so the test
  // also shows that p was applied before q replaced the rest.
  DownloadProgress q;  // no total, no peers, no upload figures
  q.receivedBytes = 400;
  runner(0)->progress(q);
  ASSERT_TRUE(waitFor([&] { return a->receivedBytes() == 400; }));
  EXPECT_EQ(a->totalBytes(), 1000);  // kept from the start
  EXPECT_EQ(a->peers(), 0);
  EXPECT_EQ(a->uploadedBytes(), 11);  // only a report that has it changes it
  EXPECT_TRUE(a->segments().empty());
  EXPECT_EQ(state()["items"][0]["receivedBytes"], 0);  // progress never saves
  // The speed is taken from the newest report: q carries none, so the 50 from p no longer counts.
  EXPECT_DOUBLE_EQ(m->totalBytesPerSecond(), 0);
}

TEST_F(SchedulerTest, EndsAreClassified) {
  // One way for a transfer to end, with the status, error text and callback counts it must lead
  // to. With pauseFirst the manager is asked to pause before end runs, so the end meets a download
  // that is already stopping.
  struct Row {
    const char* what;
    bool pauseFirst;
    std::function<void(test::ScriptedRunner&)> end;
    S status;
    std::optional<std::string> error;
    int completedCalls, failedCalls;
  };
  // Without a pause, an error means failed, except for a cancelled error, which means paused with
  // no text. After a pause, an error also means paused, but a finished transfer still counts as
  // completed, since its file is whole.
  const Row rows[] = {
      {"finished", false, [this](auto& r) { r.finish(result(dl() / "a.bin", 1000)); }, S::completed,
       std::nullopt, 1, 0},
      {"network error", false,
       [](auto& r) {
         r.fail(TransferError(NetError{7, false, false, "Couldn't connect to server"}));
       },
       S::failed, "Couldn't connect to server", 0, 1},
      {"engine error", false, [](auto& r) { r.fail(TransferError(DownloadError::badStatus(404))); },
       S::failed, "Server returned HTTP 404", 0, 1},
      {"disk error", false, [](auto& r) { r.fail(TransferError::posix(ENOSPC)); }, S::failed,
       "No space left on device", 0, 1},
      {"cancelled although nobody paused", false,
       [](auto& r) { r.fail(TransferError(DownloadError::cancelled())); }, S::paused, std::nullopt,
       0, 0},
      {"pause while probing", true, [](auto&) {}, S::paused, std::nullopt, 0, 0},
      {"a failure while stopping", true,
       [](auto& r) {
         r.ignoreCancel(true);
         r.fail(TransferError(NetError{56, false, false, "Connection reset"}));
       },
       S::paused, std::nullopt, 0, 0},
      {"finished although a pause came", true,
       [this](auto& r) {
         r.ignoreCancel(true);
         r.finish(result(dl() / "a.bin", 1000));
       },
       S::completed, std::nullopt, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    completed.clear();
    failed.clear();
    // Each row adds one runner, so the count before the add is the index of the runner this row
    // will get.
    const size_t n = runners->count();
    auto item = add("a.bin");
    auto run = runner(n);
    ASSERT_TRUE(run);
    DownloadProgress p;
    p.totalBytes = 1000;
    p.receivedBytes = 250;
    p.bytesPerSecond = 10;
    p.connectionLimit = 6;
    p.segments = {{0, 999, 250, true, 0}};
    if (r.pauseFirst) run->ignoreCancel(true);  // the pause must not end it before the script
    run->progress(p);
    // The progress has to be in the item before the end comes, as the rows that do not complete
    // are checked for exactly these 250 bytes and the one segment.
    ASSERT_TRUE(waitFor([&] { return item->receivedBytes() == 250; }));
    if (r.pauseFirst) {
      m->pause(*item);
      EXPECT_TRUE(run->cancelled());
      EXPECT_EQ(item->status(), S::probing);  // until the transfer reports its end
      // A stopping download still holds its slot until its transfer has ended.
      EXPECT_EQ(m->activeCount(), 1);
      m->resume(*item);  // does nothing while it is still running
      EXPECT_EQ(item->status(), S::probing);
      r.end(*run);
      // In the row "pause while probing" the script does nothing, so this line ends the run: the
      // cancel that was held off now takes effect.
      run->ignoreCancel(false);
    } else {
      r.end(*run);
    }
    drain(item);
    EXPECT_EQ(item->status(), r.status);
    EXPECT_EQ(item->errorMessage(), r.error);
    EXPECT_EQ(completed.size(), static_cast<size_t>(r.completedCalls));
    EXPECT_EQ(failed.size(), static_cast<size_t>(r.failedCalls));
    EXPECT_EQ(item->bytesPerSecond(), 0);
    EXPECT_EQ(item->activeConnections(), 0);
    EXPECT_EQ(item->connectionLimit(), 6);  // kept
    if (r.status == S::completed) {
      // The result's 1000 bytes replace the 250 last reported, so a completed item is full even if
      // no final progress report came.
      EXPECT_EQ(item->receivedBytes(), 1000);
      EXPECT_EQ(item->totalBytes(), 1000);
      EXPECT_EQ(item->destination(), Url::fromFilePath(dl() / "a.bin"));
      EXPECT_EQ(item->filename(), "a.bin");
      EXPECT_EQ(item->averageBytesPerSecond(), 123.5);
      EXPECT_TRUE(item->completedAt());
      EXPECT_TRUE(item->segments().empty());
    } else {
      EXPECT_EQ(item->receivedBytes(), 250);  // partial progress stays visible
      EXPECT_EQ(item->segments().size(), 1u);
    }
    auto saved = state()["items"].back();
    EXPECT_EQ(saved["status"], std::string(rawValue(r.status)));
    // Leaves the list empty for the next row, which relies on an active count of 1 and on its own
    // entry being the last one saved.
    m->remove(*item, false);
  }
}

TEST_F(SchedulerTest, ResumingAFailedDownloadClearsItsText) {
  auto a = add("a");
  runner(0)->fail(TransferError(DownloadError::exhaustedRetries("timeout")));
  ASSERT_TRUE(settle(a, S::failed));
  EXPECT_EQ(a->errorMessage(), "Gave up after repeated failures: timeout");
  EXPECT_EQ(failed.size(), 1u);
  // A failed download can be resumed like a paused one. With a slot free it goes straight to
  // probing, and the old text is gone at once, not when the new transfer succeeds.
  m->resume(*a);
  EXPECT_EQ(a->status(), S::probing);
  EXPECT_FALSE(a->errorMessage());
}

TEST_F(SchedulerTest, AnImmediateFailureIsPostedNotDelivered) {
  // The fixture's manager uses the same loop and paths as the one made below, so it has to go
  // first.
  m.reset();
  // Makes no runner at all, so a start fails on the spot, while the manager is still inside add.
  class Refusing : public RunnerFactory {
   public:
    std::shared_ptr<HttpRunner> makeHttp(const DownloadOptions&) override { return nullptr; }
    std::shared_ptr<TorrentRunner> makeTorrent(const TorrentOptions&) override { return nullptr; }
  };
  DownloadManager mgr(loop, std::make_shared<Refusing>(), keyring, paths());
  int fails = 0;
  mgr.setOnFailed([&](const ItemPtr&) { ++fails; });
  mgr.setMaxConcurrentDownloads(1);
  auto a = mgr.add({.url = url("https://example.com/a")});
  auto b = mgr.add({.url = url("https://example.com/b")});
  // Still probing after add has returned: had the failure been delivered directly, the callback
  // would have run before the caller even held the item.
  EXPECT_EQ(a->status(), S::probing);
  EXPECT_EQ(b->status(), S::queued);
  // One call handles both. The failure of a frees the only slot, b starts and fails as well, and
  // its post is run in the same pass over the loop.
  loop.runPending();
  EXPECT_EQ(a->status(), S::failed);
  EXPECT_EQ(b->status(), S::failed);  // its turn came after a's end
  EXPECT_EQ(fails, 2);
}

TEST_F(SchedulerTest, TorrentStartsNamesAndOptions) {
  // The torrent settings are made before the add because the options are put together at the
  // start. The -5 reaches the runner as 0.
  m->setTorrentUploadLimitKB(-5);
  m->setTorrentSeedAfterComplete(true);
  // The dn part of the magnet link supplies a filename until the transfer reports a real one.
  auto t = m->add({.url = url("magnet:?xt=urn:btih:abc&dn=Given")});
  auto run = runner(0);
  EXPECT_EQ(run->kind, test::ScriptedRunner::Kind::torrent);
  EXPECT_EQ(run->torrentOptions, TorrentOptions(0, 0, true));
  // Unlike an HTTP download's folder target, this one has no trailing separator.
  EXPECT_EQ(run->target(), dl());
  EXPECT_EQ(t->destination(), dlUrl());  // the folder until the helper names the torrent
  EXPECT_EQ(t->filename(), "Given");

  // Names that are no single safe component leave name and destination as they are.
  for (const char* bad : {"..", ".", "/", "a/b", "", "/etc/passwd"}) {
    // Calls the start report directly with each name. Joined to the folder, ".." would lead out of
    // it, and "/etc/passwd" would replace it altogether, because appending an absolute path
    // discards the left side.
    run->keptTorrentStart()(bad);
    loop.runPending();
    EXPECT_EQ(t->filename(), "Given") << bad;
    EXPECT_EQ(t->destination(), dlUrl()) << bad;
  }
  run->startTorrent("Real Name");
  ASSERT_TRUE(waitFor([&] { return t->filename() == "Real Name"; }));
  EXPECT_EQ(t->status(), S::downloading);
  EXPECT_EQ(t->destination(), Url::fromFilePath(dl() / "Real Name"));
  DownloadProgress p;
  p.totalBytes = 10;
  p.receivedBytes = 4;
  p.peers = 3;
  p.seeds = 2;
  p.uploadBytesPerSecond = 9;
  p.uploadedBytes = 1;
  run->progress(p);
  ASSERT_TRUE(waitFor([&] { return t->peers() == 3; }));
  EXPECT_EQ(t->seeds(), 2);
  EXPECT_DOUBLE_EQ(m->totalUploadBytesPerSecond(), 9);
  run->finish(result(dl() / "Real Name", 10));
  ASSERT_TRUE(settle(t, S::completed));
  // Peers and upload speed describe a running transfer and drop to zero at its end; the uploaded
  // total is a sum and stays.
  EXPECT_EQ(t->peers(), 0);
  EXPECT_EQ(t->uploadBytesPerSecond(), 0);
  EXPECT_EQ(t->uploadedBytes(), 1);

  // A restart hands the folder again, not the name.
  auto t2 = m->add({.url = url("https://example.com/x.torrent")});
  EXPECT_EQ(runner(1)->target(), dl());
  EXPECT_EQ(t2->destination(), dlUrl());
}

// The name a torrent's transfer chose goes to every later one, so that it continues that data;
// a pause before the helper names it again keeps it, in the state file too.
TEST_F(SchedulerTest, ResumedTorrentContinuesUnderItsRecordedName) {
  auto t = m->add({.url = url("magnet:?xt=urn:btih:abc&dn=Given")});
  auto first = runner(0);
  // The name from the magnet link is not passed on as the transfer's own; only a name that a
  // transfer has reported is.
  EXPECT_EQ(first->ownName(), "");
  first->startTorrent("Given (1)");
  ASSERT_TRUE(waitFor([&] { return t->filename() == "Given (1)"; }));
  m->pause(*t);
  // Paused appears only when the transfer has ended, so the resume that follows is not ignored.
  ASSERT_TRUE(settle(t, S::paused));
  // Neither run reports a name before it is paused. The second round therefore shows that such a
  // run does not erase the recorded name for the next.
  for (size_t n : {1, 2}) {
    SCOPED_TRACE(n);
    m->resume(*t);
    auto again = runner(n);
    EXPECT_EQ(again->ownName(), "Given (1)");
    EXPECT_EQ(again->target(), dl());
    EXPECT_EQ(t->destination(), Url::fromFilePath(dl() / "Given (1)"));
    m->pause(*t);
    ASSERT_TRUE(settle(t, S::paused));
  }
  EXPECT_EQ(state()["items"][0]["destination"], Url::fromFilePath(dl() / "Given (1)").text());
}

// Each torrent download has its own file beside the state file for what its transfers keep
// between them; it goes once no transfer of the download can come again.
TEST_F(SchedulerTest, TorrentResumeFileLastsAsLongAsTheDownloadCanRunAgain) {
  // All three must be running at once, so that runners 0 to 2 match the downloads in the order
  // they were added.
  m->setMaxConcurrentDownloads(3);
  auto completes = m->add({.url = url("magnet:?xt=urn:btih:aa&dn=c")});
  auto removedIdle = m->add({.url = url("magnet:?xt=urn:btih:bb&dn=i")});
  auto removedRunning = m->add({.url = url("magnet:?xt=urn:btih:cc&dn=r")});
  std::vector<fs::path> files;
  for (size_t n = 0; n < 3; ++n) {
    const ItemPtr& item = n == 0 ? completes : n == 1 ? removedIdle : removedRunning;
    // The item's id names the file, so two downloads of the same torrent would not share one.
    files.push_back(scratch / "data" / "torrents" / (item->id().text() + ".resume"));
    EXPECT_EQ(runner(n)->resumeFile(), files.back());
    // The scripted runner writes nothing itself, so the test puts the file there.
    scratch.write(files.back(), "kept by the helper");
  }
  m->pause(*removedIdle);
  ASSERT_TRUE(settle(removedIdle, S::paused));
  // Paused, it may be resumed: the file stays.
  m->resume(*removedIdle);
  EXPECT_EQ(runner(3)->resumeFile(), files[1]);
  m->pause(*removedIdle);
  ASSERT_TRUE(settle(removedIdle, S::paused));
  EXPECT_TRUE(fs::exists(files[1]));

  runner(0)->finish(result(dl() / "c", 1));
  ASSERT_TRUE(settle(completes, S::completed));
  // The three downloads lose their files in different ways: one by completing, one by removal
  // while paused, one by removal while running. Only the last has to wait for a transfer to stop.
  m->remove(*removedIdle, false);
  m->remove(*removedRunning, false);
  EXPECT_TRUE(fs::exists(files[2])) << "the stopping transfer may still write it";
  drain(removedRunning);
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(SchedulerTest, RemovingAnActiveDownload) {
  m->setMaxConcurrentDownloads(1);
  auto a = add("a"), b = add("b");
  auto run = runner(0);
  // Keeps the transfer alive after its cancel, which opens the gap between the removal and the end
  // that this test looks into.
  run->ignoreCancel(true);
  m->remove(*a, false);
  EXPECT_TRUE(run->cancelled());
  EXPECT_EQ(m->item(a->id()), nullptr);
  EXPECT_EQ(b->status(), S::probing);  // the removed one no longer counts
  const auto before = state();
  // The removal is saved at once, without waiting for the transfer: the file already lists b
  // alone.
  ASSERT_EQ(before["items"].size(), 1u);
  run->finish(result(dl() / "a", 5));
  drain(a);
  EXPECT_TRUE(completed.empty());  // its end changes no item and calls nothing
  EXPECT_EQ(a->status(), S::probing);
  EXPECT_EQ(state()["items"].size(), 1u);
}

TEST_F(SchedulerTest, RemoveWithFilesWaitsForTheTransferToStop) {
  auto a = add("a");
  auto run = runner(0);
  run->ignoreCancel(true);
  const fs::path dest = dl() / "a.bin";
  scratch.write("dl/a.bin.part", "part");
  run->start(dest, {});
  ASSERT_TRUE(settle(a, S::downloading));
  m->remove(*a, true);
  EXPECT_TRUE(fs::exists(dl() / "a.bin.part"));  // the engine may still write
  // Written after the removal but before the transfer ends. If the files were deleted at the
  // moment of removal, this one would be left behind.
  scratch.write("dl/a.bin.zelto", "record saved while stopping");
  scratch.write("dl/other", "unrelated");
  run->fail(TransferError(DownloadError::cancelled()));
  drain(a);
  EXPECT_FALSE(fs::exists(dl() / "a.bin.part"));
  EXPECT_FALSE(fs::exists(dl() / "a.bin.zelto"));
  EXPECT_TRUE(fs::exists(dl() / "other"));
  // Only the files that belong to the destination are deleted; the folder and its other files
  // stay.
  EXPECT_TRUE(fs::is_directory(dl()));

  // Removed while probing, then it reserves a name and even finishes: all of it goes.
  auto b = add("b");
  auto run2 = runner(1);
  run2->ignoreCancel(true);
  // No destination is known yet, so at this point the manager cannot tell which files to delete.
  m->remove(*b, true);
  scratch.write("dl/b.bin.part", "x");
  // The item is already gone from the list, yet the manager has to take the destination from this
  // report, or the deletion at the end would have nothing to go by.
  run2->start(dl() / "b.bin", {});
  scratch.write("dl/b.bin", "finished");
  run2->finish(result(dl() / "b.bin", 8));
  drain(b);
  EXPECT_FALSE(fs::exists(dl() / "b.bin"));
  EXPECT_FALSE(fs::exists(dl() / "b.bin.part"));
}

TEST_F(SchedulerTest, QuitStopsEverythingAndARequeuedListSurvives) {
  m->setMaxConcurrentDownloads(2);
  auto a = add("a"), b = add("b"), c = add("c");
  auto ra = runner(0), rb = runner(1);
  // Holds b in the stopping state while a ends through its cancel, so the failure sent below meets
  // a download that is being paused.
  rb->ignoreCancel(true);
  m->pauseAll();
  // A queued download has no transfer to wait for, so it is paused immediately.
  EXPECT_EQ(c->status(), S::paused);
  rb->fail(TransferError(NetError{28, true, false, "Timeout was reached"}));
  ASSERT_TRUE(waitFor([&] { return m->activeCount() == 0; }));
  EXPECT_EQ(a->status(), S::paused);
  EXPECT_EQ(b->status(), S::paused);  // its id was pausing: no failure
  EXPECT_TRUE(failed.empty());
  for (const auto& i : {a, b}) i->setStatus(S::queued);
  // Moving nothing leaves the order as it is but saves the list with its new statuses. It starts
  // nothing either: the four runners counted at the end are the first two plus the two made after
  // the reload.
  m->move({}, 0);
  drain(a);
  drain(b);
  m.reset();
  m = make();
  EXPECT_EQ(runners->count(), 4u);  // a and b start again; c stays paused
  EXPECT_EQ(m->items()[2]->status(), S::paused);
}

TEST_F(SchedulerTest, LateAndStalePostsChangeNothing) {
  auto a = add("a");
  auto first = runner(0);
  // Keeps the first run's callbacks so that they can be called after that run has ended.
  auto staleStart = first->keptHttpStart();
  auto staleProgress = first->keptProgress();
  m->pause(*a);
  drain(a);
  ASSERT_EQ(a->status(), S::paused);

  // After its end: a progress report of the finished run is dropped.
  DownloadProgress p;
  p.receivedBytes = 999;
  staleProgress(p);
  loop.runPending();
  EXPECT_EQ(a->receivedBytes(), 0);

  // A delayed start of the earlier run while a new run is active is dropped as well.
  m->resume(*a);
  ASSERT_EQ(a->status(), S::probing);
  // Called for its wait alone: the second run has been entered before the old reports are sent.
  runner(1);
  // The item is the same and is active again, so its id and status cannot expose this report as
  // old. The manager has to tell one run from another.
  staleStart(dl() / "wrong", RemoteInfo{});
  staleProgress(p);
  loop.runPending();
  EXPECT_EQ(a->status(), S::probing);
  EXPECT_FALSE(a->destination());
  EXPECT_EQ(a->receivedBytes(), 0);
  runners->runner(1)->start(dl() / "right", {});
  ASSERT_TRUE(settle(a, S::downloading));
  EXPECT_EQ(a->destination(), Url::fromFilePath(dl() / "right"));
}

TEST_F(SchedulerTest, DestructionWhileRunnersBlockIsClean) {
  auto a = add("a"), b = add("b");
  auto ra = runner(0), rb = runner(1);
  ra->start(dl() / "a.bin", {});
  scratch.write("dl/a.bin.part", "x");
  scratch.write("dl/keep", "x");
  ASSERT_TRUE(settle(a, S::downloading));
  m->remove(*a, true);  // deletion pending until the transfer has stopped
  DownloadProgress p;
  p.receivedBytes = 5;
  // The loop is not run between this report and the reset, so its post may still be waiting when
  // the manager is destroyed.
  rb->progress(p);  // still in flight while the manager goes
  // Destruction has to cancel both runs, wait for them and then carry out the pending deletion. No
  // post can do that later, as the checks below pass without the loop running.
  m.reset();
  EXPECT_TRUE(ra->waitReturned());
  EXPECT_TRUE(rb->waitReturned());
  EXPECT_FALSE(fs::exists(dl() / "a.bin.part"));
  EXPECT_TRUE(fs::exists(dl() / "keep"));
  loop.runPending();  // posts of the gone manager run nothing
}

TEST_F(SchedulerTest, ACallbackMayRemoveTheItemItReports) {
  // Replaces the callback from SetUp. The manager is still handling the item's end when the
  // callback takes the item out of its list, so it must not rely on that list entry afterwards.
  m->setOnCompleted([this](const ItemPtr& i) { m->remove(*i, false); });
  auto a = add("a"), b = add("b");
  runner(0)->finish(result(dl() / "a", 1));
  ASSERT_TRUE(waitFor([&] { return m->items().size() == 1; }));
  EXPECT_EQ(m->items()[0], b);
}

TEST_F(SchedulerTest, ObserversOfAStartMayPauseItOrAddMore) {
  auto a = add("a", false);
  ItemPtr added;
  auto sub = a->subscribe([&](FieldMask mask) {
    // Other fields change as well; only a change of status matters here.
    if (!(mask & DownloadItem::bit(DownloadItem::Field::status))) return;
    if (a->status() == S::probing) {
      // Runs inside the resume below, while the status is just turning to probing. The pause has
      // to be remembered and applied to the runner once it is made, which the cancelled check
      // confirms.
      m->pause(*a);  // before its runner even exists
      // Adds to the list in the middle of a scheduling pass. The check on added keeps it to one
      // extra download should a turn to probing again.
      if (!added) added = add("b");
    }
  });
  m->resume(*a);
  ASSERT_TRUE(runner(0));
  EXPECT_TRUE(runner(0)->cancelled());
  ASSERT_TRUE(settle(a, S::paused));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status(), S::probing);  // scheduled by the pass after the first
}

}  // namespace
}  // namespace zelto
