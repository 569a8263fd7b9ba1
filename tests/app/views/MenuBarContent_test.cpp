// The tray panel on the real model: the header and empty state, the first five running
// downloads kept by id, the pause-or-resume rule, the footer's hooks and the disable while
// quitting.
#include <QLabel>
#include <QToolButton>

#include "UiFixture.hpp"
#include "components/ElidedLabel.hpp"
#include "views/MenuBarContent.hpp"

namespace zelto::test {
namespace {

// The panel is built on the first call of panel(), so a test can set up the manager and its
// downloads before the panel first reads them. The hooks only count: each click on the open or
// quit button that gets through raises opened or quits by one.
class MenuBarContentTest : public UiFixture {
 protected:
  MenuBarContent& panel() {
    // Tests often call startModel() themselves before they reach this line, so a second call has
    // to keep the model and the downloads already added.
    if (!panel_) {
      startModel();
      panel_ = std::make_unique<MenuBarContent>(
          *bridge, *pulse, frames, motion,
          MenuBarContent::Hooks{[this] { ++opened; }, [this] { ++quits; }});
      panel_->show();
      pump();
    }
    return *panel_;
  }
  void TearDown() override {
    // The panel was built on the bridge and the pulse, so it goes before the base fixture takes
    // its own parts down.
    panel_.reset();
    UiFixture::TearDown();
  }
  QStringList rowNames() {
    QStringList out;
    // The full name is compared, not the shown one, so a name cut to fit the panel still matches.
    for (MenuBarRow* r : panel().rows()) out << r->name()->fullText();
    return out;
  }
  // "Pause All", "Resume All" or "Resume All (off)": the button the panel shows.
  QString control() {
    // isVisibleTo() asks whether the button would show if the panel did, so the answer does not
    // depend on the panel being on screen.
    if (panel().pauseButton()->isVisibleTo(&panel())) return panel().pauseButton()->text();
    return panel().resumeButton()->text() + (panel().resumeButton()->isEnabled() ? "" : " (off)");
  }

  std::unique_ptr<MenuBarContent> panel_;
  int opened = 0;
  int quits = 0;
};

TEST_F(MenuBarContentTest, EmptyStateAndHeader) {
  startModel();
  // With a limit of zero the started download below cannot leave the queue, so this has to come
  // before addItem().
  manager->setMaxConcurrentDownloads(0);
  addItem("https://h/q.iso", true);  // queued: it counts for pausing, not as active
  panel();
  EXPECT_EQ(panel().width(), 310);
  EXPECT_EQ(panel().activeCount()->text(), "0 active");
  EXPECT_TRUE(panel().emptyState()->isVisibleTo(&panel()));
  EXPECT_TRUE(panel().emptyState()->findChild<QLabel*>() != nullptr);
  bool saysSo = false;
  for (QLabel* l : panel().emptyState()->findChildren<QLabel*>()) {
    saysSo = saysSo || l->text() == "No active downloads";
  }
  EXPECT_TRUE(saysSo);
  EXPECT_TRUE(panel().rows().empty());
  EXPECT_EQ(control(), "Pause All");
  EXPECT_EQ(panel().totalRate()->text(), "0.00 B/s");
}

TEST_F(MenuBarContentTest, SevenActiveShowFiveInListOrder) {
  startModel();
  // All seven have to run at once, so the limit is raised before any is added.
  manager->setMaxConcurrentDownloads(7);
  for (int i = 0; i < 7; ++i) {
    const std::string name = "f" + std::to_string(i) + ".iso";
    // 423 of 1000 bytes is 42.3 percent, which the row shows as "42%".
    addRunning("https://h/" + name, name, 1000, 423, 100);
  }
  panel();
  EXPECT_EQ(panel().activeCount()->text(), "7 active");
  EXPECT_FALSE(panel().emptyState()->isVisibleTo(&panel()));
  EXPECT_EQ(rowNames(), (QStringList{"f0.iso", "f1.iso", "f2.iso", "f3.iso", "f4.iso"}));
  MenuBarRow* first = panel().rows()[0];
  EXPECT_EQ(first->percent()->text(), "42%");
  EXPECT_EQ(first->rate()->text(), "100.00 B/s");
  EXPECT_FALSE(first->peers()->isVisibleTo(first));
  // The total also takes in the two downloads without a row: 7 × 100 is 700, while the five rows
  // alone would give 500.
  EXPECT_EQ(panel().totalRate()->text(), "700.00 B/s");
}

TEST_F(MenuBarContentTest, RowsAreKeptByIdThroughAReorderAndALeave) {
  startModel();
  std::vector<ItemPtr> items;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "r" + std::to_string(i) + ".iso";
    items.push_back(addRunning("https://h/" + name, name, 1000, 10, 10));
  }
  panel();
  // This is a copy of the row pointers, so it still holds the old order after the panel has
  // rearranged its rows.
  const auto before = panel().rows();
  ASSERT_EQ(before.size(), 3u);
  // Index 2 goes to the front: r0, r1, r2 becomes r2, r0, r1.
  manager->move({2}, 0);
  pump();
  EXPECT_EQ(rowNames(), (QStringList{"r2.iso", "r0.iso", "r1.iso"}));
  const auto after = panel().rows();
  // The addresses are compared because matching names would also pass if the panel had built new
  // rows.
  EXPECT_EQ(after[0], before[2]);
  EXPECT_EQ(after[1], before[0]);
  EXPECT_EQ(after[2], before[1]);
  // A download whose pause took effect leaves; the others keep their widgets.
  manager->pause(*items[0]);
  // The pause of a running download need not be done when pause() returns, and its row leaves only
  // once the status has changed.
  ASSERT_TRUE(waitUntil([&] { return items[0]->status() == DownloadStatus::paused; }));
  pump();
  EXPECT_EQ(rowNames(), (QStringList{"r2.iso", "r1.iso"}));
  EXPECT_EQ(panel().rows()[0], before[2]);
  EXPECT_EQ(panel().rows()[1], before[1]);
}

TEST_F(MenuBarContentTest, TorrentRowShowsPeersAndLongNamesKeepBothEnds) {
  startModel();
  // The torrent is added first, which makes it row 0 and the long name row 1.
  auto magnet = addRunning("magnet:?xt=urn:btih:abc&dn=film.mkv", "film.mkv", 1000, 10, 10);
  magnet->setPeers(12);
  const std::string longName =
      "<b>a-very-long-file-name-that-never-fits-into-the-tray-panel-width-final.tar.gz";
  addRunning("https://h/long", longName, 1000, 10, 10);
  panel();
  ASSERT_EQ(panel().rows().size(), 2u);
  MenuBarRow* torrent = panel().rows()[0];
  EXPECT_TRUE(torrent->peers()->isVisibleTo(torrent));
  EXPECT_EQ(torrent->peers()->text(), "12 peers");
  magnet->setPeers(1);
  pump();
  // The row pointer from before the change is used again, so the refresh has to update this widget
  // and not replace it.
  EXPECT_EQ(torrent->peers()->text(), "1 peer");
  ElidedLabel* name = panel().rows()[1]->name();
  EXPECT_EQ(name->fullText().toStdString(), longName);
  const QString shown = name->shownText();
  EXPECT_TRUE(shown.startsWith("<b>a-")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(".tar.gz")) << shown.toStdString();
  // The ellipsis, together with the kept start and ending, shows that the cut was made in the
  // middle.
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  // The whole name on hover, escaped so that it stays text.
  EXPECT_TRUE(name->toolTip().contains("&lt;b&gt;a-very"));
}

TEST_F(MenuBarContentTest, PauseOrResumeRule) {
  startModel();
  auto paused = addItem("https://h/p.iso");
  auto failed = addItem("https://h/f.iso");
  failed->setStatus(DownloadStatus::failed);
  manager->setMaxConcurrentDownloads(0);  // resumed downloads stay queued
  panel();
  EXPECT_EQ(control(), "Resume All");
  QTest::mouseClick(panel().resumeButton(), Qt::LeftButton);
  pump();
  EXPECT_EQ(paused->status(), DownloadStatus::queued);
  EXPECT_EQ(failed->status(), DownloadStatus::queued);
  EXPECT_EQ(control(), "Pause All");
  QTest::mouseClick(panel().pauseButton(), Qt::LeftButton);
  pump();
  EXPECT_EQ(paused->status(), DownloadStatus::paused);

  // Everything being removed: nothing to resume (checked before the removal's first poll).
  model->performRemoval(RemovalRequest{Uuid::random(), {paused->id(), failed->id()}, false});
  // flushNow() and refresh() stand in for pump() here: both downloads must still be listed when
  // control() is read, since an empty list gives the same text.
  bridge->flushNow();
  panel().refresh();
  EXPECT_EQ(control(), "Resume All (off)");
  ASSERT_TRUE(waitUntil([&] { return manager->items().empty(); }));
  // Nothing at all, then only completed.
  EXPECT_EQ(control(), "Resume All (off)");
  addItem("https://h/done.iso")->setStatus(DownloadStatus::completed);
  pump();
  EXPECT_EQ(control(), "Resume All (off)");
}

TEST_F(MenuBarContentTest, FooterHooksAndTheDisableWhileQuitting) {
  panel();
  QTest::mouseClick(panel().openButton(), Qt::LeftButton);
  EXPECT_EQ(opened, 1);
  QTest::mouseClick(panel().quitButton(), Qt::LeftButton);
  EXPECT_EQ(quits, 1);
  model->setTerminating(true);
  pump();
  for (QToolButton* b : panel().findChildren<QToolButton*>()) {
    SCOPED_TRACE(b->text().toStdString());
    EXPECT_FALSE(b->isEnabled());
  }
  // Both buttons are disabled now, so these clicks must not reach the hooks and the counters stay
  // at 1.
  QTest::mouseClick(panel().quitButton(), Qt::LeftButton);
  QTest::mouseClick(panel().openButton(), Qt::LeftButton);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(opened, 1);
}

TEST_F(MenuBarContentTest, HiddenPanelReadsNothingUntilShown) {
  panel();
  panel().hide();
  addRunning("https://h/a.iso", "a.iso", 1000, 10, 10);
  // The download is already running, so the old count shows that the hidden panel took no update.
  EXPECT_EQ(panel().activeCount()->text(), "0 active");
  panel().show();
  // There is no pump() after show(), so showing the panel has to refresh it before show() returns.
  EXPECT_EQ(panel().activeCount()->text(), "1 active");
  EXPECT_EQ(panel().rows().size(), 1u);
}

}  // namespace
}  // namespace zelto::test
