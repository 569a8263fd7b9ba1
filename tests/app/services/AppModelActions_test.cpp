// Pause, resume, open, copy and reveal from the model, with scripted runners and port fakes.
#include <gtest/gtest.h>

#include "AppFixture.hpp"
#include "services/LinkGrabberState.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
namespace fs = std::filesystem;

class AppModelActionsTest : public test::AppFixture {
 protected:
  void SetUp() override {
    makeModel();
    // With a single slot the first download started runs and the next one has to queue, so tests
    // can set up both states.
    manager->setMaxConcurrentDownloads(1);
  }
  // A listed item left in the given state (paused in the manager's eyes until then).
  DownloadManager::ItemPtr held(const std::string& name, S status) {
    auto i = addItem("https://h.test/" + name, false);
    // The status is written straight to the item, past the manager, so no runner starts or stops
    // for it.
    i->setStatus(status);
    i->setFilename(name);
    return i;
  }
  // Sets a destination but writes no file. A test that needs the file on disk writes it itself,
  // and one that leaves it out gets a download whose file is gone.
  DownloadManager::ItemPtr finished(const std::string& name) {
    auto i = held(name, S::completed);
    i->setDestination(Url::fromFilePath(dl() / name));
    return i;
  }
};

TEST_F(AppModelActionsTest, ToggleActsOnEachByItsState) {
  auto running = addItem("https://h.test/run");
  ASSERT_TRUE(running->isActive());
  auto queued = addItem("https://h.test/q");
  auto paused = held("p", S::paused);
  auto failed = held("f", S::failed);
  failed->setErrorMessage("boom");
  auto done = finished("d");
  model->toggle({running, queued, paused, failed, done});
  // Pausing a running download ends only when its runner has stopped, so it is awaited; the queued
  // one has no runner and is paused at once.
  ASSERT_TRUE(waitFor([&] { return running->status() == S::paused; }));
  EXPECT_EQ(queued->status(), S::paused);
  // Re-queued, and with one slot freed the first of them starts.
  EXPECT_TRUE(paused->status() == S::probing || paused->status() == S::queued);
  // The single slot goes to the paused item, which stands before this one in the call, so the
  // failed one can only wait. Its old error is cleared all the same.
  EXPECT_EQ(failed->status(), S::queued);
  EXPECT_FALSE(failed->errorMessage());
  EXPECT_EQ(done->status(), S::completed);
}

TEST_F(AppModelActionsTest, ResumeKeepsAQueuedItemQueuedSavesAndSchedules) {
  manager->setMaxConcurrentDownloads(0);
  auto q = addItem("https://h.test/q");
  ASSERT_EQ(q->status(), S::queued);
  // With the old file gone, finding one after the call proves that resume saved, even though the
  // item's status did not change.
  std::filesystem::remove(stateFile());
  model->resume({q});
  EXPECT_EQ(q->status(), S::queued);
  ASSERT_TRUE(fs::exists(stateFile()));
  EXPECT_EQ(state()["items"][0]["status"], "queued");
  // Raising the limit from 0 to 1 schedules within the call, so the item is already probing on the
  // next line.
  manager->setMaxConcurrentDownloads(1);
  EXPECT_EQ(q->status(), S::probing);
  model->resume({q});  // an active one is left alone
  EXPECT_EQ(q->status(), S::probing);
}

TEST_F(AppModelActionsTest, ResumingAPausedTorrentDropsItsRecordedLimit) {
  auto t = addItem("magnet:?xt=urn:btih:t");
  model->refreshTorrentUploadLimits();
  ASSERT_EQ(model->torrentUploadLimits().count(t->id()), 1u);
  manager->pause(*t);
  ASSERT_TRUE(waitFor([&] { return t->status() == S::paused; }));
  // The entry goes with the next refresh anyway; resume drops it and the run records anew.
  model->setTorrentUploadLimit(10);
  model->resume({t});
  EXPECT_TRUE(t->isActive());
  EXPECT_EQ(model->torrentUploadLimit(*t), 10);
  EXPECT_EQ(model->torrentUploadLimits().at(t->id()), 10);
}

TEST_F(AppModelActionsTest, ResumeAllAndPrimaryAction) {
  manager->setMaxConcurrentDownloads(0);
  // With the limit at 0 nothing can start, so resumed items stay queued and their status can be
  // checked without waiting.
  auto p = held("p", S::paused);
  auto f = held("f", S::failed);
  auto d = finished("d.zip");
  scratch.write("dl/d.zip", "x");
  model->resumeAll();
  EXPECT_EQ(p->status(), S::queued);
  EXPECT_EQ(f->status(), S::queued);
  // One call handles a mixed selection: the finished download is opened, the queued one is paused,
  // and an id that is not in the list is ignored.
  model->primaryAction({d->id(), p->id(), Uuid::random()});
  EXPECT_EQ(workspace.opened, std::vector<fs::path>{dl() / "d.zip"});
  EXPECT_EQ(p->status(), S::paused);
}

// Every bulk road of the model over 2,000 downloads (6,000 links from the sheet) costs one save
// and at most one list notification: one of each per item froze the window for seconds.
TEST_F(AppModelActionsTest, BulkActionsSaveOnceAndChangeTheListAtMostOnce) {
  using Kind = DownloadManager::ListChange::Kind;
  // No download may start, so no runner adds saves of its own to the counts below.
  manager->setMaxConcurrentDownloads(0);
  std::vector<DownloadManager::NewDownload> list;
  for (int i = 0; i < 2000; ++i) {
    list.push_back({.url = url("https://h.test/f" + std::to_string(i)),
                    .directory = dlUrl(),
                    .startImmediately = false});
  }
  const auto all = manager->add(std::move(list));
  std::set<Uuid> completed, others;
  // An item is completed when the whole part of i * 1356 / 2000 grows from i to i + 1. It stays 0
  // for i = 0, then reaches 1 and 2 for i = 1 and 2, and rests at 2 for i = 3. Over 2000 items it
  // grows exactly 1356 times, which leaves 644.
  for (size_t i = 0; i < all.size(); ++i) {
    // 1,356 completed spread through the list; of the rest 641 failed and 3 paused.
    if ((i + 1) * 1356 / 2000 != i * 1356 / 2000) {
      all[i]->setStatus(S::completed);
      all[i]->setDestination(Url::fromFilePath(dl() / all[i]->filename()));
      completed.insert(all[i]->id());
    } else {
      // The size is read before the insert below, so it runs from 0 to 643: the first 641 get
      // failed and the last three paused.
      all[i]->setStatus(others.size() < 641 ? S::failed : S::paused);
      others.insert(all[i]->id());
    }
  }
  fs::create_directories(dl());
  std::string pasted;
  for (int i = 0; i < 6000; ++i) pasted += "https://h.test/new" + std::to_string(i) + "\n";
  std::string addLink = "zelto://add?url=https%3A%2F%2Fh.test%2Fz0";
  // The loop starts at 1 because the link already carries its first address, which makes 500 in
  // all.
  for (int i = 1; i < 500; ++i) addLink += "&url=https%3A%2F%2Fh.test%2Fz" + std::to_string(i);
  std::vector<Url> torrents;
  for (int i = 0; i < 100; ++i)
    torrents.push_back(Url::fromFilePath(dl() / (std::to_string(i) + ".torrent")));

  std::vector<Kind> heard;
  size_t heardIds = 0;
  // The subscription is held in a variable so that it lasts through all the steps.
  auto sub = manager->subscribeListChanges([&](const DownloadManager::ListChange& c) {
    heard.push_back(c.kind);
    heardIds += c.ids.size();
  });
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<Kind> notes;
    size_t ids;
  };
  // The steps build on each other, so their order matters. The first four turn the same 644 items
  // from stopped to queued and back, twice; a change of status is no change of the list, so they
  // expect no notification. The later ones remove or append, each in a single notification
  // carrying all its ids.
  const Step steps[] = {
      {"Space on all 2,000: the 644 resume", [&] { model->toggle(all); }, {}, 0},
      {"Space again: they pause", [&] { model->toggle(all); }, {}, 0},
      {"Resume All", [&] { model->resumeAll(); }, {}, 0},
      {"Return on the 644", [&] { model->primaryAction(others); }, {}, 0},
      {"Remove and Delete Files on the 1,356 completed",
       [&] {
         model->performRemoval(RemovalRequest{Uuid::random(), completed, true});
         // The removal goes on over several turns of the loop. The limit of 50 turns makes a stuck
         // one fail below instead of running forever.
         for (int n = 0; n < 50 && !model->deleting().empty(); ++n) loop.runPending();
         ASSERT_TRUE(model->deleting().empty());
       },
       {Kind::removed},
       1356},
      {"6,000 links from the sheet",
       [&] {
         LinkGrabberState sheet(*model, pasted, [](const fs::path&) { return true; });
         sheet.parse();
         // A failed ASSERT leaves only this lambda, so the checks after step.run() still run and
         // the trace names the step.
         ASSERT_TRUE(sheet.add(false));
       },
       {Kind::appended},
       6000},
      {"an add link of 500", [&] { model->handleURL(url(addLink)); }, {Kind::appended}, 500},
      {"100 torrent files", [&] { model->openTorrentFiles(torrents); }, {Kind::appended}, 100},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    heard.clear();
    heardIds = 0;
    const uint64_t before = manager->stateWriter()->submissions();
    step.run();
    // The writer's counter only goes up, so the difference across the step is its own number of
    // saves: exactly one, even for the steps that notify nobody.
    EXPECT_EQ(manager->stateWriter()->submissions() - before, 1u);
    EXPECT_EQ(heard, step.notes);
    EXPECT_EQ(heardIds, step.ids);
  }
  // The 644 are what remains of the 2000 after 1356 were removed; with the appended ones that
  // makes 7244.
  EXPECT_EQ(manager->items().size(), 644u + 6000 + 500 + 100);
  EXPECT_FALSE(model->errorMessage());
}

TEST_F(AppModelActionsTest, Open) {
  auto there = finished("there.zip");
  scratch.write("dl/there.zip", "x");
  auto gone = finished("gone.zip");
  auto unfinished = held("part.zip", S::paused);
  // Even with a destination set, an unfinished download is not opened, so status decides and not
  // the path.
  unfinished->setDestination(Url::fromFilePath(dl() / "part.zip"));
  model->open(*unfinished);
  EXPECT_TRUE(workspace.opened.empty());
  model->open(*there);
  EXPECT_EQ(workspace.opened, std::vector<fs::path>{dl() / "there.zip"});
  EXPECT_FALSE(model->errorMessage());
  model->open(*gone);
  EXPECT_EQ(model->errorMessage(),
            "Could not open gone.zip. The file may have been moved or removed.");
  // The message is cleared so that the next one can only come from the second failure, where the
  // file exists but no opener starts.
  model->setErrorMessage(std::nullopt);
  workspace.opens = false;  // no opener could be started
  model->open(*there);
  EXPECT_EQ(model->errorMessage(),
            "Could not open there.zip. The file may have been moved or removed.");
}

TEST_F(AppModelActionsTest, Copy) {
  struct Case {
    std::vector<std::string> texts;
    std::string board;
  } cases[] = {
      {{"https://a.test/1", "https://b.test/2"}, "https://a.test/1\nhttps://b.test/2"},
      {{"/data/one"}, "/data/one"},
  };
  for (const auto& c : cases) {
    model->copy(c.texts);
    EXPECT_EQ(pasteboard.content, c.board);
  }
  EXPECT_FALSE(model->errorMessage());
  pasteboard.refuses = true;
  model->copy({"x"});
  EXPECT_EQ(model->errorMessage(), "Could not copy to the clipboard.");
}

TEST_F(AppModelActionsTest, Reveal) {
  auto done = finished("done.zip");
  scratch.write("dl/done.zip", "x");
  auto partial = held("partial.zip", S::paused);
  partial->setDestination(Url::fromFilePath(dl() / "partial.zip"));
  scratch.write("dl/partial.zip.part", "x");
  auto lost = finished("lost.zip");
  auto fresh = held("fresh", S::paused);  // no destination yet
  // All four go out in one call, in the order given: the finished file, the .part file of the
  // unfinished one, and the download folder for the one whose file is gone and for the one without
  // a destination.
  model->reveal({done, partial, lost, fresh});
  ASSERT_EQ(workspace.revealed.size(), 1u);
  EXPECT_EQ(workspace.revealed[0],
            (std::vector<fs::path>{dl() / "done.zip", dl() / "partial.zip.part", dl(), dl()}));
  // An empty selection still makes one reveal call, hence the count of 2.
  model->reveal({});
  EXPECT_EQ(workspace.revealed.size(), 2u);
}

TEST_F(AppModelActionsTest, WhileTerminatingOnlyOpenCopyAndRevealAct) {
  // This item takes the only slot, so a toggle that still worked would pause it, and the check on
  // q below would fail.
  auto q = addItem("https://h.test/q");
  auto p = held("p", S::paused);
  auto d = finished("d.zip");
  scratch.write("dl/d.zip", "x");
  model->setTerminating(true);
  model->toggle({q, p});
  model->resume({p});
  model->resumeAll();
  // The selection mixes both kinds: the paused item must stay as it is, while the finished one
  // still opens.
  model->primaryAction({p->id(), d->id()});
  EXPECT_EQ(p->status(), S::paused);
  EXPECT_NE(q->status(), S::paused);
  EXPECT_EQ(workspace.opened.size(), 1u);
  model->copy({"x"});
  model->reveal({d});
  EXPECT_EQ(pasteboard.content, "x");
  EXPECT_EQ(workspace.revealed.size(), 1u);
}

}  // namespace
}  // namespace zelto
