// test-bus: private
// test-link: zelto_torrent_peer
// Pausing, resuming and removing, with and without the files, downloads that finished and
// downloads still running, over HTTP and from a loopback swarm: what stays on disk is what the
// confirmation promised.
#include <QLabel>

#include "Journey.hpp"
#include "TorrentPeer.hpp"

namespace zelto::test {
namespace {

class PauseResumeRemove : public Journey {
 protected:
  // Members, so that the sessions end after the program, unwatched: their teardown is the
  // test's, not the program's.
  std::unique_ptr<TorrentPeer> fast, slow;

  // The entries of the download folder whose names start with the download's name: the file,
  // its part file and resume record, or a torrent's data under its own name.
  std::vector<std::string> traces(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads())) {
      const std::string n = e.path().filename().string();
      if (n.rfind(name, 0) == 0) out.push_back(n);
    }
    return out;
  }

  // The bytes a download has on disk by its own count.
  int64_t receivedOf(const std::string& name) const {
    for (const auto& item : manager().items()) {
      if (item->filename() == name) return item->receivedBytes();
    }
    return 0;
  }

  void addThroughSheet(const std::vector<std::string>& links) {
    step("Ctrl+N, paste, Start Downloads");
    pressKey(Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(waitFor("the sheet is shown", [&] { return sheet() && sheet()->isVisible(); }));
    std::string text;
    for (const auto& l : links) text += l + "\n";
    paste(sheet()->editor(), QString::fromStdString(text));
    ASSERT_TRUE(waitFor("the links are detected",
                        [&] { return size_t(sheet()->linkModel()->rowCount()) == links.size(); }));
    click(sheet()->startButton());
    ASSERT_TRUE(
        waitFor("the downloads are listed", [&] { return rowCount() == int(links.size()); }));
  }

  void pauseAndResume(const QString& name) {
    step("Space pauses " + name.toStdString());
    clickRow(rowNamed(name));
    pressKey(Qt::Key_Space);
    ASSERT_TRUE(
        waitFor(name.toStdString() + " is paused", [&] { return statusOf(name) == "Paused"; }));
    EXPECT_FALSE(traces(name.toStdString()).empty()) << "its partial data stays while paused";
    step("Space resumes " + name.toStdString());
    pressKey(Qt::Key_Space);
    ASSERT_TRUE(waitFor(name.toStdString() + " runs again",
                        [&] { return statusOf(name) == "Downloading"; }));
  }

  // Removes one download as a person does: Delete for the list alone, the menu's entry for the
  // files too; then the confirmation.
  void remove(const QString& name, bool deleteFiles) {
    const int row = rowNamed(name);
    ASSERT_GE(row, 0) << name.toStdString();
    if (deleteFiles) {
      step("Remove and Delete Files... on " + name.toStdString());
      QMenu* menu = openContextMenu(row);
      chooseEntry(menu, "Remove and Delete Files...");
    } else {
      step("Delete on " + name.toStdString());
      clickRow(row);
      pressKey(Qt::Key_Delete);
    }
    ASSERT_TRUE(waitFor("the confirmation is shown", [&] {
      return view().removalDialog() && view().removalDialog()->isVisible();
    }));
    QMessageBox* box = view().removalDialog();
    const QString info = box->informativeText();
    EXPECT_TRUE(info.startsWith("1 download "))
        << "reads as English for one: " << info.toStdString();
    EXPECT_EQ(info.contains("permanently deleted"), deleteFiles) << info.toStdString();
    clickButton(box, deleteFiles ? "Remove and Delete Files" : "Remove");
    ASSERT_TRUE(
        waitFor(name.toStdString() + " leaves the list", [&] { return rowNamed(name) < 0; }));
  }
};

TEST_F(PauseResumeRemove, HttpDownloadsFinishedAndNotKeepOrLoseTheirFilesAsAsked) {
  web().addFile("kept.bin", 4'000'000, 1);
  web().addFile("deleted.bin", 4'000'000, 2);
  // Large and slow: they are still running while the person acts.
  web().addSparseFile("kept-partial.bin", 400'000'000);
  web().addSparseFile("deleted-partial.bin", 400'000'000);
  start();
  ASSERT_NO_FATAL_FAILURE(addThroughSheet(
      {web().url("files", "kept.bin"), web().url("files", "deleted.bin"),
       web().url("slow", "kept-partial.bin"), web().url("slow", "deleted-partial.bin")}));
  ASSERT_TRUE(waitFor("the small ones complete and the large ones run", [&] {
    return statusOf("kept.bin") == "Completed" && statusOf("deleted.bin") == "Completed" &&
           statusOf("kept-partial.bin") == "Downloading" &&
           statusOf("deleted-partial.bin") == "Downloading" &&
           !traces("kept-partial.bin").empty() && !traces("deleted-partial.bin").empty();
  }));
  ASSERT_NO_FATAL_FAILURE(pauseAndResume("kept-partial.bin"));

  ASSERT_NO_FATAL_FAILURE(remove("kept.bin", false));
  ASSERT_NO_FATAL_FAILURE(remove("deleted.bin", true));
  ASSERT_NO_FATAL_FAILURE(remove("kept-partial.bin", false));
  ASSERT_NO_FATAL_FAILURE(remove("deleted-partial.bin", true));
  EXPECT_EQ(view().page(), MainView::emptyPage);

  EXPECT_EQ(traces("kept.bin"), std::vector<std::string>{"kept.bin"});
  EXPECT_TRUE(traces("deleted.bin").empty());
  EXPECT_FALSE(traces("kept-partial.bin").empty()) << "partial data is kept when asked";
  EXPECT_TRUE(traces("deleted-partial.bin").empty());
  EXPECT_TRUE(savedState()["items"].empty());
}

TEST_F(PauseResumeRemove, TorrentsFinishedAndNotKeepOrLoseTheirDataAsAsked) {
  // Two seeders: one as fast as loopback, one slow enough that its torrents stay unfinished.
  fs::path seeds = scratch / "seeds";
  fs::create_directories(seeds);
  TorrentFixture keptDone = makeTorrent(seeds, "album-kept.bin", 3 << 20);
  TorrentFixture deletedDone = makeTorrent(seeds, "album-deleted.bin", 3 << 20);
  TorrentFixture keptPartial = makeTorrent(seeds, "movie-kept.bin", 48 << 20);
  TorrentFixture deletedPartial = makeTorrent(seeds, "movie-deleted.bin", 48 << 20);
  fast = std::make_unique<TorrentPeer>();
  slow = std::make_unique<TorrentPeer>(256 << 10);
  for (const auto* f : {&keptDone, &deletedDone}) fast->seed(*f);
  for (const auto* f : {&keptPartial, &deletedPartial}) slow->seed(*f);

  start();
  ASSERT_TRUE(waitFor("the seeders seed", [&] { return fast->isSeeding() && slow->isSeeding(); }));
  ASSERT_NO_FATAL_FAILURE(
      addThroughSheet({keptDone.magnet({fast->port()}), deletedDone.magnet({fast->port()}),
                       keptPartial.magnet({slow->port()}), deletedPartial.magnet({slow->port()})}));
  // Bytes, not only a file: the helper takes away a file of its own that got none.
  ASSERT_TRUE(waitFor("the albums complete and the movies have data", [&] {
    return statusOf("album-kept.bin") == "Completed" &&
           statusOf("album-deleted.bin") == "Completed" &&
           statusOf("movie-kept.bin") == "Downloading" &&
           statusOf("movie-deleted.bin") == "Downloading" && receivedOf("movie-kept.bin") > 0 &&
           receivedOf("movie-deleted.bin") > 0;
  }));
  EXPECT_EQ(sha256(downloads() / "album-kept.bin"), sha256(keptDone.seedDir / keptDone.name));

  // One seeder feeds the movie: the count reads as English does.
  ASSERT_TRUE(waitFor("the movie has its peer", [&] {
    return cell(rowNamed("movie-kept.bin"), DownloadListModel::connections).startsWith("1 ");
  }));
  const QString swarm = cell(rowNamed("movie-kept.bin"), DownloadListModel::connections);
  EXPECT_FALSE(swarm.contains("1 peers") || swarm.contains("1 seeds")) << swarm.toStdString();

  ASSERT_NO_FATAL_FAILURE(pauseAndResume("movie-kept.bin"));

  ASSERT_NO_FATAL_FAILURE(remove("album-kept.bin", false));
  ASSERT_NO_FATAL_FAILURE(remove("album-deleted.bin", true));
  ASSERT_NO_FATAL_FAILURE(remove("movie-kept.bin", false));
  ASSERT_NO_FATAL_FAILURE(remove("movie-deleted.bin", true));

  EXPECT_EQ(traces("album-kept.bin"), std::vector<std::string>{"album-kept.bin"});
  EXPECT_TRUE(traces("album-deleted.bin").empty());
  EXPECT_FALSE(traces("movie-kept.bin").empty()) << "partial data is kept when asked";
  // The dialog said: "Their downloaded files and partial data will be permanently deleted."
  EXPECT_EQ(traces("movie-deleted.bin"), std::vector<std::string>{})
      << "an unfinished torrent's data";
  EXPECT_TRUE(savedState()["items"].empty());
}

}  // namespace
}  // namespace zelto::test
