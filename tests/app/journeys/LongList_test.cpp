// test-bus: private
// A long list: 2,000 downloads of a year of use, most of them completed, many failed. Select
// all, then Clear Completed, Resume All, Space and removal; and removal of every completed one
// with its file from the Completed filter. The window answers throughout, each action is one save
// and one change of the list, and the selection is what the person chose.
#include <fstream>

#include "Journey.hpp"
#include "services/DownloadFilter.hpp"
#include "views/SidebarView.hpp"

namespace zelto::test {
namespace {

constexpr int completedCount = 1356;
constexpr int failedCount = 641;
constexpr int pausedCount = 3;
constexpr int total = completedCount + failedCount + pausedCount;

class LongList : public Journey {
 protected:
  // The state an earlier run left; the unfinished ones point at a slow large file, so that
  // resuming them keeps three running and the rest queued. With `onDisk`, the completed files
  // are there and the unfinished ones have their destinations, as downloads that had begun.
  void writeYearOfDownloads(bool onDisk = false) {
    web().addSparseFile("archive.bin", 2'000'000'000);
    ManagerState state;
    state.defaultDirectory = Url::fromFilePath(downloads());
    const Date now = Date::now();
    // Spread evenly, as a year of use leaves them: Clear Completed takes hundreds of runs of
    // rows away, not one block.
    constexpr int unfinishedCount = total - completedCount;
    int unfinished = 0;
    for (int i = 0; i < total; ++i) {
      DownloadRecord r;
      r.id = Uuid::random();
      r.directory = Url::fromFilePath(downloads());
      r.connections = 16;
      r.addedAt = Date{now.sinceReferenceDate - (total - i) * 3600.0};
      if ((i + 1) * unfinishedCount / total == i * unfinishedCount / total) {
        r.filename = "photo-" + std::to_string(i) + ".jpg";
        r.url = *Url::parse(web().url("files", r.filename));
        r.status = DownloadStatus::completed;
        r.destination = Url::fromFilePath(downloads() / r.filename);
        r.totalBytes = r.receivedBytes = 2'000'000;
        r.completedAt = Date{r.addedAt.sinceReferenceDate + 10};
        if (onDisk) std::ofstream(downloads() / r.filename) << r.filename;
      } else {
        r.filename = "archive-" + std::to_string(i) + ".bin";
        r.url = *Url::parse(web().url("slow", "archive.bin") + "?n=" + std::to_string(i));
        if (onDisk) r.destination = Url::fromFilePath(downloads() / r.filename);
        if (unfinished++ < failedCount) {
          r.status = DownloadStatus::failed;
          r.errorMessage = "The server closed the connection.";
        } else {
          r.status = DownloadStatus::paused;
        }
      }
      state.items.push_back(std::move(r));
    }
    writeState(state);
  }

  std::map<std::string, int> savedStatuses() {
    std::map<std::string, int> n;
    const auto state = savedState();
    EXPECT_TRUE(state.is_object());
    for (const auto& item : state.value("items", nlohmann::json::array())) {
      ++n[item.value("status", "")];
    }
    return n;
  }

  // The saves and changes of the list while `action` runs: one action on many downloads is one
  // save and at most one change, not one per item. The transfers an action starts or stops save
  // later, each on its own, so an action whose work ends on a later turn (a removal waits for
  // its transfers to stop) waits for that within `action`.
  struct Cost {
    uint64_t saves = 0;
    int listChanges = 0;
  };
  Cost costOf(const std::function<void()>& action) {
    Cost cost;
    auto sub = manager().subscribeListChanges(
        [&](const DownloadManager::ListChange&) { ++cost.listChanges; });
    StateWriter* writer = manager().stateWriter();
    const uint64_t before = writer->submissions();
    action();
    cost.saves = writer->submissions() - before;
    return cost;
  }

  bool allStatuses(const std::function<bool(const QString&)>& ok) const {
    for (int r = 0; r < rowCount(); ++r) {
      if (!ok(cell(r, DownloadListModel::status))) return false;
    }
    return true;
  }

  void selectAll() {
    step("Ctrl+A in the table");
    clickRow(0);
    pressKey(Qt::Key_A, Qt::ControlModifier);
  }

  // Delete, or with `deleteFiles` the first row's "Remove and Delete Files...", then the
  // confirmation's button.
  void removeSelection(int n, bool deleteFiles = false) {
    if (deleteFiles) {
      step("Remove and Delete Files... on the selection");
      QMenu* menu = openContextMenu(0);
      ASSERT_NO_FATAL_FAILURE(chooseEntry(menu, "Remove and Delete Files..."));
    } else {
      step("Delete on the selection");
      pressKey(Qt::Key_Delete);
    }
    ASSERT_TRUE(waitFor("the confirmation is shown", [&] {
      return view().removalDialog() && view().removalDialog()->isVisible();
    }));
    EXPECT_TRUE(
        view().removalDialog()->informativeText().startsWith(QString::number(n) + " downloads"))
        << view().removalDialog()->informativeText().toStdString();
    step("the confirmation's button");
    clickButton(view().removalDialog(), deleteFiles ? "Remove and Delete Files" : "Remove");
    EXPECT_TRUE(waitFor("every selected download leaves", [&] { return rowCount() == 0; }));
  }

  // The photos still in the download folder.
  int photosOnDisk() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(downloads()))
      n += e.path().filename().string().starts_with("photo-");
    return n;
  }
};

TEST_F(LongList, SelectAllThenClearCompletedResumeAllSpaceAndRemoval) {
  writeYearOfDownloads();
  start();
  ASSERT_TRUE(waitFor("the list is shown", [&] { return rowCount() == total; }));
  selectAll();
  ASSERT_TRUE(waitFor("all are selected", [&] { return selectedRowCount() == total; }));
  EXPECT_EQ(model().selection().size(), size_t(total));

  step("Clear Completed");
  const Cost clear = costOf([&] {
    clickToolbar(Command::clearCompleted);
    EXPECT_TRUE(
        waitFor("the completed ones leave", [&] { return rowCount() == total - completedCount; }));
  });
  EXPECT_EQ(clear.saves, 1u);
  EXPECT_EQ(clear.listChanges, 1);
  // The person had chosen all: what is left is still chosen, in the table and in the model.
  const int left = total - completedCount;
  EXPECT_EQ(selectedRowCount(), left);
  EXPECT_EQ(model().selection().size(), size_t(left));
  for (const auto& item : model().selectedItems()) {
    EXPECT_NE(item->status(), DownloadStatus::completed);
  }
  EXPECT_EQ(savedStatuses()["completed"], 0);

  step("Resume All");
  const Cost resumeAll = costOf([&] { clickToolbar(Command::resumeAll); });
  EXPECT_EQ(resumeAll.saves, 1u);
  EXPECT_LE(resumeAll.listChanges, 1);
  ASSERT_TRUE(waitFor("nothing is failed or paused", [&] {
    return allStatuses([](const QString& s) { return s != "Failed" && s != "Paused"; });
  }));
  auto saved = savedStatuses();
  EXPECT_EQ(saved["failed"] + saved["paused"] + saved["completed"], 0);
  EXPECT_EQ(saved["queued"] + saved["probing"] + saved["downloading"], left);

  step("Space on the selection");
  // Outside the count: activating the window turns the loop, where the running transfers save.
  focusWindowOf(&table());
  const Cost space = costOf([&] { pressKey(Qt::Key_Space); });
  EXPECT_EQ(space.saves, 1u);
  EXPECT_LE(space.listChanges, 1);
  ASSERT_TRUE(waitFor("every selected download is paused",
                      [&] { return allStatuses([](const QString& s) { return s == "Paused"; }); }));
  EXPECT_EQ(savedStatuses()["paused"], left);

  const Cost removal = costOf([&] { removeSelection(left); });
  EXPECT_EQ(removal.saves, 1u);
  EXPECT_EQ(removal.listChanges, 1);
  EXPECT_EQ(view().page(), MainView::emptyPage);
  EXPECT_TRUE(savedState()["items"].empty());
}

// With their files, beside hundreds of downloads that have files of their own: each removed
// file checked against all of those would keep the window still for seconds.
TEST_F(LongList, EveryCompletedOneRemovedWithItsFileFromTheCompletedFilter) {
  writeYearOfDownloads(true);
  start();
  ASSERT_TRUE(waitFor("the list is shown", [&] { return rowCount() == total; }));

  step("the sidebar's Completed");
  SidebarView* sidebar = view().sidebar();
  focusWindowOf(sidebar);
  const QRect r = sidebar->visualRect(sidebar->indexOf(DownloadFilter::completed()));
  QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, r.center());
  ASSERT_TRUE(
      waitFor("only the completed ones are listed", [&] { return rowCount() == completedCount; }));
  selectAll();
  ASSERT_TRUE(waitFor("all are selected", [&] { return selectedRowCount() == completedCount; }));

  ASSERT_EQ(photosOnDisk(), completedCount);

  const Cost removal = costOf([&] { removeSelection(completedCount, true); });
  EXPECT_EQ(removal.saves, 1u);
  EXPECT_EQ(removal.listChanges, 1);
  EXPECT_EQ(photosOnDisk(), 0);
  EXPECT_EQ(rowCount(), 0);
  EXPECT_TRUE(model().selection().empty());
  EXPECT_EQ(view().page(), MainView::noResultsPage);
  auto saved = savedStatuses();
  EXPECT_EQ(saved["completed"], 0);
  EXPECT_EQ(saved["failed"], failedCount);
  EXPECT_EQ(saved["paused"], pausedCount);
}

}  // namespace
}  // namespace zelto::test
