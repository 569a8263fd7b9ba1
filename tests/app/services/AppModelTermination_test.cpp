// The quit protocol with scripted runners in virtual time: stop everything, wait, re-queue
// what it stopped, save; its deadline; a removal and job files arriving meanwhile.
#include <gtest/gtest.h>

#include "AppFixture.hpp"
#include "engine/TransferError.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The tests quit a model whose transfers are scripted runners, so each test decides when, and
// whether, a cancelled transfer ends. Statuses are checked twice where it matters: live on the
// item and in the saved state.
class AppModelTerminationTest : public test::AppFixture {
 protected:
  // The outer optional is empty until the callback comes. The inner one is the answer: nullopt for
  // a quit that may go ahead, an AppError for one that failed. So ASSERT_TRUE(outcome) asks
  // whether there is an answer, and ASSERT_TRUE(*outcome) whether it is an error.
  std::optional<std::optional<AppError>> outcome;  // set when the quit has answered

  void SetUp() override {
    makeModel();
    // With two slots, a third item added to start stays queued, which gives the quit something to
    // stop that has no runner.
    manager->setMaxConcurrentDownloads(2);
  }
  // The answer overwrites outcome, so a test that quits twice must reset it in between; otherwise
  // settleQuit() would stop at once on the old answer.
  void quit() {
    model->prepareForTermination([this](std::optional<AppError> e) { outcome = e; });
  }
  // Transfers end in real time on their threads; the polls run in virtual time, one step
  // once the ends that are due have arrived.
  void settleQuit() {
    // Fifty rounds of 100 ms make at most 5 s of virtual time, far below the deadline of about a
    // minute, so an answer seen here comes from the stop condition and not from the timeout.
    for (int n = 0; n < 50 && !outcome; ++n) {
      waitFor([&] { return manager->activeCount() == 0; });
      loop.runPending();
      loop.advance(milliseconds(100));
    }
    ASSERT_TRUE(outcome);
  }
  // Keyed by URL, so the order of the saved items does not matter, but two items with the same URL
  // would merge into one entry. A missing key makes at() throw, which fails the test.
  std::map<std::string, std::string> savedStatuses() {
    std::map<std::string, std::string> out;
    const auto saved = state();
    for (const auto& i : saved.at("items")) {
      out[i.at("url").get<std::string>()] = i.at("status").get<std::string>();
    }
    return out;
  }
  DownloadResult result(const std::string& name) {
    DownloadResult r;
    r.destination = Url::fromFilePath(dl() / name);
    r.bytes = 1;
    return r;
  }
};

TEST_F(AppModelTerminationTest, StopsWaitsRequeuesAndSaves) {
  auto a = addItem("https://h.test/a");
  auto b = addItem("https://h.test/b");
  auto q = addItem("https://h.test/q");
  // p was not stopped by the quit, so it must be saved as paused. Re-queuing every paused item
  // would pass for a, b and q but not for p.
  auto p = addItem("https://h.test/p", false);  // paused by the user before the quit
  ASSERT_TRUE(a->isActive() && b->isActive());
  ASSERT_EQ(q->status(), S::queued);
  quit();
  EXPECT_TRUE(model->isTerminating());
  EXPECT_FALSE(outcome);  // never inside the call
  // q has no transfer to wait for and is paused within the call, while a and b follow when their
  // runners end.
  EXPECT_EQ(q->status(), S::paused);
  settleQuit();
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(savedStatuses(), (std::map<std::string, std::string>{{"https://h.test/a", "queued"},
                                                                 {"https://h.test/b", "queued"},
                                                                 {"https://h.test/q", "queued"},
                                                                 {"https://h.test/p", "paused"}}));
  // The flag outlasts the successful answer. It has to, because the re-queued items now sit beside
  // free slots and would otherwise be started.
  EXPECT_TRUE(model->isTerminating());
  EXPECT_EQ(runners->count(), 2u);  // nothing started again
}

TEST_F(AppModelTerminationTest, CompletingWhileStoppingStaysCompletedFailingIsRequeued) {
  auto done = addItem("https://h.test/done");
  auto broken = addItem("https://h.test/broken");
  auto rd = runner(0), rb = runner(1);
  // Ignoring the cancel keeps both transfers open after the quit has asked them to stop, so the
  // test can end one with a result and the other with an error.
  rd->ignoreCancel(true);
  rb->ignoreCancel(true);
  quit();
  loop.runPending();
  rd->finish(result("done"));
  rb->fail(TransferError(DownloadError::badStatus(500)));
  settleQuit();
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(done->status(), S::completed);
  // A failure that arrives during the stop counts as an interrupted transfer: the item goes back
  // to queued and the error text is dropped.
  EXPECT_EQ(broken->status(), S::queued);
  EXPECT_FALSE(broken->errorMessage());
  EXPECT_EQ(savedStatuses()["https://h.test/done"], "completed");
  EXPECT_EQ(savedStatuses()["https://h.test/broken"], "queued");
}

TEST_F(AppModelTerminationTest, ADownloadThatNeverStopsFailsTheQuitAndNothingIsRequeued) {
  auto stuck = addItem("https://h.test/stuck");
  auto fine = addItem("https://h.test/fine");
  auto rs = runner(0);
  runner(1);
  rs->ignoreCancel(true);
  quit();
  // From here on just stuck holds up the quit, so the timeout below is caused by a single
  // transfer.
  ASSERT_TRUE(waitFor([&] { return fine->status() == S::paused; }));
  loop.runPending();
  // The two steps bracket the deadline: no answer after 59.9 s, an answer by 60.1 s.
  loop.advance(milliseconds(59900));
  EXPECT_FALSE(outcome);
  loop.advance(milliseconds(200));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->code, 3);
  EXPECT_EQ((*outcome)->message,
            "Downloads are still stopping. Zelto stayed open to protect their resume data. Try "
            "quitting again when they are paused.");
  // A failed quit does not re-queue what it had already stopped. fine stays paused, as the message
  // tells the user, and stuck is left running.
  EXPECT_EQ(fine->status(), S::paused);
  EXPECT_TRUE(stuck->isActive());
  EXPECT_FALSE(model->isTerminationPending());
  EXPECT_TRUE(model->deleting().empty());
  // The stop asked for earlier now takes effect. It comes after the quit gave up, so stuck ends as
  // paused and is saved that way, not as queued.
  rs->ignoreCancel(false);
  ASSERT_TRUE(waitFor([&] { return stuck->status() == S::paused; }));
  EXPECT_EQ(savedStatuses()["https://h.test/fine"], "paused");
  EXPECT_EQ(savedStatuses()["https://h.test/stuck"], "paused");

  // A second quit collects only what is active or queued then: nothing, so nothing is re-queued.
  model->setTerminating(false);
  // Without the reset the first quit's error would still be there and settleQuit() would return
  // before the second quit had answered.
  outcome.reset();
  quit();
  settleQuit();
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(savedStatuses()["https://h.test/fine"], "paused");
}

TEST_F(AppModelTerminationTest, TheQuitWaitsForARunningRemoval) {
  auto doomed = addItem("https://h.test/doomed");
  auto other = addItem("https://h.test/other");
  auto rd = runner(0);
  runner(1);
  // The removal cannot finish while its transfer runs, which keeps it open for as long as the test
  // needs.
  rd->ignoreCancel(true);
  model->performRemoval(RemovalRequest{Uuid::random(), {doomed->id()}, false});
  quit();
  ASSERT_TRUE(waitFor([&] { return other->status() == S::paused; }));
  // Half a second of virtual time passes with other already paused, so the unfinished removal is
  // what holds back the answer.
  for (int n = 0; n < 5; ++n) {
    loop.runPending();
    loop.advance(milliseconds(100));
  }
  EXPECT_FALSE(outcome);
  rd->ignoreCancel(false);
  settleQuit();
  EXPECT_EQ(*outcome, std::nullopt);
  // The removed item is gone from both the manager and the saved state; the quit re-queues other
  // alone and does not bring doomed back.
  EXPECT_EQ(manager->item(doomed->id()), nullptr);
  EXPECT_EQ(savedStatuses(),
            (std::map<std::string, std::string>{{"https://h.test/other", "queued"}}));
}

TEST_F(AppModelTerminationTest, AJobFileArrivingMidWaitIsSavedQueuedAndTheQuitCompletes) {
  auto running = addItem("https://h.test/running");
  auto r = runner(0);
  // Holding this transfer open keeps the quit waiting while the job file arrives.
  r->ignoreCancel(true);
  quit();
  loop.runPending();
  // The file is written under a temporary name and then renamed within the same folder, so the
  // .zeltojob name appears with its content complete.
  scratch.write("data/inbox/.j.tmp", R"({"url": "https://job.test/j"})");
  fs::rename(scratch / "data/inbox/.j.tmp", scratch / "data/inbox/j.zeltojob");
  ASSERT_TRUE(loop.runUntil([&] { return manager->items().size() == 2; }));
  auto job = manager->items()[1];
  // One of the two slots is free, so it is the quit that keeps the job from starting. It is listed
  // as paused for the time being.
  EXPECT_EQ(job->status(), S::paused);
  EXPECT_EQ(runners->count(), 1u);  // it never started
  r->ignoreCancel(false);
  settleQuit();
  EXPECT_EQ(*outcome, std::nullopt);
  // The job came after the quit had paused the rest, yet it is saved as queued too, unlike an item
  // the user paused beforehand.
  EXPECT_EQ(savedStatuses(),
            (std::map<std::string, std::string>{{"https://h.test/running", "queued"},
                                                {"https://job.test/j", "queued"}}));
  EXPECT_EQ(runners->count(), 1u);
}

TEST_F(AppModelTerminationTest, APokeWithTheConditionMetCompletesInTheCall) {
  auto a = addItem("https://h.test/a");
  quit();
  ASSERT_TRUE(waitFor([&] { return a->status() == S::paused; }));
  // The transfer has ended, but the test has not advanced virtual time, so the quit is still
  // waiting for its next poll.
  EXPECT_TRUE(model->isTerminationPending());
  // The poke checks the condition itself. The answer is there on return, with no loop turn in
  // between, and the state has been saved by then.
  model->pokeTermination();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(savedStatuses()["https://h.test/a"], "queued");
}

TEST_F(AppModelTerminationTest, RefusalsWhileTerminating) {
  auto paused = addItem("https://h.test/paused", false);
  auto done = addItem("https://h.test/done.zip", false);
  done->setStatus(S::completed);
  done->setDestination(Url::fromFilePath(dl() / "done.zip"));
  scratch.write("dl/done.zip", "x");
  quit();
  settleQuit();
  // Nothing was active, so the quit succeeds, and the model stays terminating for all the cases
  // that follow.
  const size_t listed = manager->items().size();
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"an add link", [&] { model->handleURL(url("zelto://add?url=https://h.test/new")); }},
      {"a magnet", [&] { model->handleURL(url("magnet:?xt=urn:btih:new")); }},
      {"a dropped torrent",
       [&] { model->openTorrentFiles({Url::fromFilePath(dl() / "x.torrent")}); }},
      {"the sheet", [&] { model->showGrabber(std::string("https://h.test/new")); }},
      {"Resume All", [&] { model->resumeAll(); }},
      {"toggle", [&] { model->toggle({paused}); }},
      {"resume", [&] { model->resume({paused}); }},
      {"a removal request", [&] { model->requestRemoval({paused->id()}, true); }},
  };
  // The cases run in turn on one model, and everything is checked after each, so a leak shows up
  // under the name of the action that caused it. A refusal is silent: no new item, no sheet, no
  // removal prompt and no error message.
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(manager->items().size(), listed) << c.what;
    EXPECT_EQ(paused->status(), S::paused) << c.what;
    EXPECT_FALSE(model->grabber()) << c.what;
    EXPECT_FALSE(model->removal()) << c.what;
    EXPECT_FALSE(model->errorMessage()) << c.what;
  }
  // Still performed: opening, copying, revealing, a confirmed removal.
  model->open(*done);
  model->copy({"t"});
  model->reveal({done});
  EXPECT_EQ(workspace.opened.size(), 1u);
  EXPECT_EQ(pasteboard.content, "t");
  EXPECT_EQ(workspace.revealed.size(), 1u);
  // This is the step after confirmation, so it is not refused like requestRemoval() above. With no
  // transfer to wait for, the item is gone after one loop turn.
  model->performRemoval(RemovalRequest{Uuid::random(), {paused->id()}, false});
  loop.runPending();
  EXPECT_EQ(manager->item(paused->id()), nullptr);
}

}  // namespace
}  // namespace zelto
