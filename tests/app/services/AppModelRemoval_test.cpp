// The removal protocol with scripted runners in virtual time: the wait, its deadline, and the
// checked deletion that never reaches outside a download's folder or another download's files.
#include <gtest/gtest.h>

#include "AppFixture.hpp"
#include "StderrCapture.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Runs removals from the request to the deleted files. performRemoval marks the ids as deleting,
// pauses the downloads and then polls until they have stopped; after that it deletes files if
// asked and drops the items from the list. Time is virtual, so polls happen when a test advances
// the loop, and scripted runners decide when a cancelled download really stops. Files are created
// by hand beside the listed items, which lets the tests check exactly what was deleted and what
// was kept.
class AppModelRemovalTest : public test::AppFixture {
 protected:
  void SetUp() override { makeModel(); }

  // A listed, stopped download in `dir` whose destination is dir/name (not created).
  DownloadManager::ItemPtr stopped(const fs::path& dir, const std::string& name, S status,
                                   std::optional<fs::path> destination = std::nullopt,
                                   bool torrent = false) {
    // Not started, so no runner is attached and the status set below stays until something changes
    // it. A torrent is told from an HTTP download by its magnet link, which decides what counts as
    // its unfinished data.
    auto i = manager->add({.url = url(torrent ? "magnet:?xt=urn:btih:" + name + "&dn=" + name
                                              : "https://h.test/" + name),
                           .directory = Url::fromFilePath(dir),
                           .startImmediately = false});
    i->setStatus(status);
    i->setFilename(name);
    i->setDestination(Url::fromFilePath(destination.value_or(dir / name)));
    return i;
  }
  // Each call makes a new request id, even for the same downloads.
  RemovalRequest request(std::set<Uuid> ids, bool deleteFiles = true) {
    return RemovalRequest{Uuid::random(), std::move(ids), deleteFiles};
  }
  bool listed(const DownloadManager::ItemPtr& i) const { return manager->item(i->id()) != nullptr; }
  // Lets the polls run until the removal has ended.
  void settle() {
    // At most 50 rounds of 100 ms, or 5 seconds of virtual time. That is well short of the
    // removal's deadline of about a minute, so a download that does not stop fails here. The
    // assertion below leaves this helper but not the calling test.
    for (int n = 0; n < 50 && !model->deleting().empty(); ++n) {
      loop.runPending();
      loop.advance(milliseconds(100));
    }
    ASSERT_TRUE(model->deleting().empty());
  }
};

TEST_F(AppModelRemovalTest, RequestRefusals) {
  auto a = stopped(dl(), "a", S::paused);
  auto b = stopped(dl(), "b", S::paused);
  model->requestRemoval({}, true);
  EXPECT_FALSE(model->removal());
  model->requestRemoval({a->id()}, true);
  ASSERT_TRUE(model->removal());
  const RemovalRequest first = *model->removal();
  EXPECT_EQ(first.ids, std::set<Uuid>{a->id()});
  EXPECT_TRUE(first.deleteFiles);
  // Asking again for the same download replaces the open request with one under a new id.
  model->requestRemoval({a->id()}, false);
  EXPECT_NE(model->removal()->id, first.id);

  // While a removal of a runs, no set holding a is taken; canResume leaves it out.
  a->setStatus(S::downloading);  // nothing runs it: the pause settles it at once
  model->setRemoval(std::nullopt);
  runners->runner(0);
  // A completed download cannot be resumed. The pause leaves a resumable, so canResume can be
  // false below just because a is being deleted.
  b->setStatus(S::completed);
  model->performRemoval(request({a->id()}, false));
  EXPECT_EQ(model->deleting(), std::set<Uuid>{a->id()});
  EXPECT_FALSE(model->canResume());
  // One id that is already being deleted is enough to refuse the whole set, b included.
  model->requestRemoval({a->id(), b->id()}, false);
  EXPECT_FALSE(model->removal());
  model->setTerminating(true);
  // b on its own overlaps with no running removal, so the quit is what refuses it.
  model->requestRemoval({b->id()}, false);
  EXPECT_FALSE(model->removal());
  model->setTerminating(false);
  settle();
  EXPECT_FALSE(listed(a));
}

// Two notifications are expected for one removal: the set filled at the start and emptied at the
// end.
TEST_F(AppModelRemovalTest, DeletingChangesInPlaceAndNotifies) {
  auto a = stopped(dl(), "a", S::paused);
  std::vector<std::set<Uuid>> seen;
  auto sub = model->subscribe([&](FieldMask m) {
    if (m & AppModel::bit(AppModel::Field::deleting)) seen.push_back(model->deleting());
  });
  model->performRemoval(request({a->id(), Uuid::random()}, false));
  settle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size(), 2u);  // every id of the request, listed or not
  EXPECT_TRUE(seen[1].empty());
}

TEST_F(AppModelRemovalTest, CanPauseIgnoresDeleting) {
  // With no slots the added download stays queued and no runner is involved.
  manager->setMaxConcurrentDownloads(0);
  auto q = addItem("https://h.test/q");
  model->performRemoval(request({q->id()}, false));
  // The pause made it paused at once; the removal has not run yet.
  EXPECT_EQ(q->status(), S::paused);
  EXPECT_FALSE(model->canResume());
  // Puts the item back into a state that allows both pause and resume while its id is still in the
  // deleting set. Pausing remains allowed; resuming does not.
  q->setStatus(S::queued);
  EXPECT_TRUE(model->canPause());
  EXPECT_FALSE(model->canResume());
  settle();
}

TEST_F(AppModelRemovalTest, ARunningDownloadIsRemovedOnlyAfterItStopped) {
  auto item = addItem("https://h.test/big");
  auto r = runner(0);
  r->start(dl() / "big");
  ASSERT_TRUE(waitFor([&] { return item->status() == S::downloading; }));
  scratch.write("dl/big.part", "partial");
  scratch.write("dl/big.zelto", "{}");
  model->setSelection({item->id()});
  // The runner records the cancel but keeps running, which holds the removal in its wait until the
  // test lets go.
  r->ignoreCancel(true);
  model->performRemoval(request({item->id()}));
  EXPECT_TRUE(r->cancelled());
  // Two seconds of virtual time, enough for many polls to find the download still active.
  for (int n = 0; n < 20; ++n) {
    loop.runPending();
    loop.advance(milliseconds(100));
  }
  // Still stopping: nothing touched.
  EXPECT_TRUE(listed(item));
  EXPECT_TRUE(fs::exists(dl() / "big.part"));
  EXPECT_TRUE(fs::exists(dl() / "big.zelto"));
  EXPECT_EQ(model->deleting(), std::set<Uuid>{item->id()});
  r->ignoreCancel(false);
  ASSERT_TRUE(waitFor([&] { return !item->isActive(); }));
  // Stopping does not delete by itself. The files go when a later poll of the removal sees the
  // stopped download, and settle provides that poll.
  EXPECT_TRUE(fs::exists(dl() / "big.part"));
  settle();
  EXPECT_FALSE(listed(item));
  EXPECT_FALSE(fs::exists(dl() / "big.part"));
  EXPECT_FALSE(fs::exists(dl() / "big.zelto"));
  EXPECT_TRUE(model->selection().empty());
  EXPECT_FALSE(model->errorMessage());
}

TEST_F(AppModelRemovalTest, ADownloadThatNeverStopsKeepsTheWholeRequest) {
  auto running = addItem("https://h.test/stuck");
  auto r = runner(0);
  r->start(dl() / "stuck");
  ASSERT_TRUE(waitFor([&] { return running->status() == S::downloading; }));
  scratch.write("dl/stuck.part", "x");
  auto other = stopped(dl(), "other", S::paused);
  scratch.write("dl/other.part", "x");
  r->ignoreCancel(true);
  // One download refuses to stop and the other is already paused. The wait covers the request as a
  // whole, so the paused one must not be removed ahead of time.
  model->performRemoval(request({running->id(), other->id()}));
  loop.runPending();
  // The two steps bracket the deadline: at 59.9 seconds the removal is still waiting, at 60.1
  // seconds it has given up.
  loop.advance(milliseconds(59900));
  EXPECT_EQ(model->deleting().size(), 2u);
  loop.advance(milliseconds(200));
  EXPECT_EQ(
      model->errorMessage(),
      "The selected downloads are still stopping. Try removing them again when they are paused.");
  EXPECT_TRUE(model->deleting().empty());
  EXPECT_TRUE(listed(running));
  EXPECT_TRUE(listed(other));
  EXPECT_TRUE(fs::exists(dl() / "stuck.part"));
  EXPECT_TRUE(fs::exists(dl() / "other.part"));
  // Once the runner obeys the earlier cancel, the download ends up paused as usual. The abandoned
  // removal does not stop it from settling.
  r->ignoreCancel(false);
  ASSERT_TRUE(waitFor([&] { return running->status() == S::paused; }));
}

TEST_F(AppModelRemovalTest, SharedFilesAreRefusedAndTheRestOfTheRequestGoes) {
  const std::string refusal =
      "Could not delete files for f: Another download uses these files. Remove that download "
      "from the list before deleting shared files.";
  // Because link points to real, link/f and real/f are the same file under two paths. A plain
  // comparison of path text would miss that.
  fs::create_directories(dl() / "real");
  fs::create_directory_symlink(dl() / "real", dl() / "link");
  fs::create_directories(dl() / "sub");
  // Each row lists a download to remove and one to keep whose files overlap. The path sub/../f
  // resolves to dl/f. In the last two rows the kept file lies at f/inner, so deleting f as a
  // folder would take it along; this holds for a completed download and for an unfinished torrent,
  // whose data is the folder itself.
  struct Case {
    const char* what;
    fs::path removedDir, removedDest;
    S removedStatus;
    fs::path keptDir, keptDest;
    bool torrent = false;
  } cases[] = {
      {"through a linked folder", dl() / "real", dl() / "real" / "f", S::completed, dl() / "link",
       dl() / "link" / "f"},
      {"through a .. path", dl(), dl() / "f", S::paused, dl() / "sub", dl() / "sub" / ".." / "f"},
      {"inside a folder to be deleted", dl(), dl() / "f", S::completed, dl() / "f",
       dl() / "f" / "inner"},
      {"inside an unfinished torrent's folder", dl(), dl() / "f", S::paused, dl() / "f",
       dl() / "f" / "inner", true},
  };
  for (const auto& c : cases) {
    // scratch.write takes a path relative to the scratch folder, hence the conversion from the
    // absolute destination.
    scratch.write(fs::relative(c.removedDest, scratch.path()).string() + ".part", "p");
    auto removed = stopped(c.removedDir, "f", c.removedStatus, c.removedDest, c.torrent);
    auto kept = stopped(c.keptDir, "k", S::paused, c.keptDest);
    // Shares no file with the others, so it has to go although its neighbour in the same request
    // is refused.
    auto bystander = stopped(dl(), "b", S::paused);
    scratch.write("dl/b.part", "b");
    model->setErrorMessage(std::nullopt);
    model->setSelection({removed->id(), bystander->id()});
    model->performRemoval(request({removed->id(), bystander->id()}));
    settle();
    EXPECT_EQ(model->errorMessage(), refusal) << c.what;
    EXPECT_TRUE(listed(removed)) << c.what;
    EXPECT_EQ(model->selection(), std::set<Uuid>{removed->id()}) << c.what;
    EXPECT_TRUE(fs::exists(c.removedDest.string() + ".part")) << c.what;
    EXPECT_FALSE(listed(bystander)) << c.what;
    EXPECT_FALSE(fs::exists(dl() / "b.part")) << c.what;
    // Both items are taken off the list without touching files, so that they cannot cause a
    // refusal in the next row.
    manager->remove(*removed, false);
    manager->remove(*kept, false);
  }
}

TEST_F(AppModelRemovalTest, DeletionStaysInsideTheDownloadsFolder) {
  // A destination "dir/.." names the folder's parent: it is never deleted.
  scratch.write("dl/sentinel", "keep");
  scratch.write("dl/dir/inner", "keep");
  // The destination dl/dir/.. is dl itself, which lies outside this download's folder dl/dir.
  // Deleting it would take every other file there with it.
  auto dotdot = stopped(dl() / "dir", "..", S::completed, dl() / "dir" / "..");
  // A destination that is a link to a folder outside: only the link goes.
  scratch.write("outside/keep.txt", "keep");
  fs::create_directory_symlink(scratch / "outside", dl() / "linked");
  auto linked = stopped(dl(), "linked", S::completed);
  // Must exist before the removal runs, as the warning is written to stderr during the deletion.
  test::StderrCapture log;
  model->performRemoval(request({dotdot->id(), linked->id()}));
  settle();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[WRN] not deleting " +
                                     (dl() / "dir" / "..").lexically_normal().string() +
                                     ": outside " + (dl() / "dir").string()});
  // A skipped deletion is logged but is not a failure: the item leaves the list and the user sees
  // no error.
  EXPECT_FALSE(listed(dotdot));
  EXPECT_FALSE(listed(linked));
  EXPECT_FALSE(model->errorMessage());
  EXPECT_TRUE(fs::exists(dl() / "sentinel"));
  EXPECT_TRUE(fs::exists(dl() / "dir" / "inner"));
  // is_symlink examines the link itself, whereas exists would follow it to the folder outside.
  EXPECT_FALSE(fs::is_symlink(dl() / "linked"));
  EXPECT_TRUE(fs::exists(scratch / "outside" / "keep.txt"));
}

TEST_F(AppModelRemovalTest, AFailedDeletionKeepsThatItemSelected) {
  // A folder where the part file should be cannot be removed as a file, also by root.
  scratch.write("dl/D.part/chunk", "x");
  scratch.write("dl/D.zelto", "{}");
  auto bad = stopped(dl(), "D", S::paused);
  auto good = stopped(dl(), "G", S::failed);
  scratch.write("dl/G.part", "x");
  auto plain = stopped(dl(), "P", S::paused);
  scratch.write("dl/P.part", "x");
  model->setSelection({bad->id(), good->id()});
  // The second request starts before the first has ended, so two removals with different
  // deleteFiles settings are under way together. Neither may affect the other's files.
  model->performRemoval(request({bad->id(), good->id()}));
  model->performRemoval(request({plain->id()}, false));
  settle();
  EXPECT_EQ(model->errorMessage(), "Could not delete files for D: Directory not empty");
  EXPECT_TRUE(listed(bad));
  // The removed item is dropped from the selection and the failed one stays, ready for another
  // try.
  EXPECT_EQ(model->selection(), std::set<Uuid>{bad->id()});
  EXPECT_TRUE(fs::exists(dl() / "D.part" / "chunk"));
  EXPECT_FALSE(listed(good));
  EXPECT_FALSE(fs::exists(dl() / "G.part"));
  // Without deleteFiles nothing is touched.
  EXPECT_FALSE(listed(plain));
  EXPECT_TRUE(fs::exists(dl() / "P.part"));
}

// An unfinished HTTP download's data is its ".part"; an unfinished torrent's is what it wrote
// under its recorded name, a file or a folder.
TEST_F(AppModelRemovalTest, CompletedFilesAndTorrentDataGoUnfinishedHttpKeepsTheDestination) {
  scratch.write("dl/c", "done");
  scratch.write("dl/c.part", "x");
  scratch.write("dl/c.zelto", "{}");
  // A file at an unfinished download's final name may belong to somebody else, since the download
  // itself has written to u.part so far. It has to survive.
  scratch.write("dl/u", "not ours yet");
  scratch.write("dl/u.part", "x");
  scratch.write("dl/movie/a.mkv", "1.3 MB of 8");
  scratch.write("dl/movie/extras/b.srt", "x");
  scratch.write("dl/song.flac", "half");
  auto completed = stopped(dl(), "c", S::completed);
  auto unfinished = stopped(dl(), "u", S::paused);
  auto folder = stopped(dl(), "movie", S::paused, std::nullopt, true);
  // A failed torrent counts as unfinished just like a paused one, and here its data is a single
  // file instead of a folder.
  auto file = stopped(dl(), "song.flac", S::failed, std::nullopt, true);
  model->performRemoval(request({completed->id(), unfinished->id(), folder->id(), file->id()}));
  settle();
  for (const char* gone : {"c", "c.part", "c.zelto", "u.part", "movie", "song.flac"})
    EXPECT_FALSE(fs::exists(dl() / gone)) << gone;
  EXPECT_TRUE(fs::exists(dl() / "u"));
  EXPECT_FALSE(model->errorMessage());
  EXPECT_TRUE(manager->items().empty());
}

TEST_F(AppModelRemovalTest, AModelDestroyedDuringTheWaitEndsItSilently) {
  auto item = addItem("https://h.test/w");
  auto r = runner(0);
  r->ignoreCancel(true);
  model->performRemoval(request({item->id()}));
  // Lets the wait get going first, so that the model is destroyed in the middle of it.
  loop.runPending();
  model.reset();
  r->ignoreCancel(false);
  ASSERT_TRUE(waitFor([&] { return item->status() == S::paused; }));
  // Long enough for several polls, had any outlived the model. The download is paused by then, so
  // such a poll would remove it from the list.
  loop.advance(milliseconds(500));
  EXPECT_TRUE(listed(item));
}

}  // namespace
}  // namespace zelto
