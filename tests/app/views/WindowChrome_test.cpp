// The main window's chrome on the real model: the toolbar's enablement, help texts, speed and
// inspector button; the status bar's counts, rate and layout; the clipboard banner.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>

#include <filesystem>
#include <fstream>

#include "UiFixture.hpp"
#include "components/EmptyState.hpp"
#include "components/FirstFitLabel.hpp"
#include "components/Sparkline.hpp"
#include "views/ClipboardBanner.hpp"
#include "views/MainToolbar.hpp"
#include "views/StatusBarView.hpp"

namespace zelto::test {
namespace {

// Both helpers reach through view, so a test calls makeView() before it uses them. Most checks
// follow one pattern: change the model or trigger an action, let pump() deliver the change, then
// read the widgets.
class WindowChromeTest : public UiFixture {
 protected:
  MainToolbar& bar() { return *view->toolbarControls(); }
  QToolButton* buttonOf(QAction* a) {
    // The cast gives null when the action is not on the toolbar or is shown by another kind of
    // widget, so callers check the result.
    return qobject_cast<QToolButton*>(view->toolbar()->widgetForAction(a));
  }
  // Resume, Pause, Clear.
  std::vector<bool> enablement() {
    // One vector for the three states lets a single comparison cover them, and a failure prints
    // all three.
    return {bar().resumeAll()->isEnabled(), bar().pauseAll()->isEnabled(),
            bar().clearCompleted()->isEnabled()};
  }
};

TEST_F(WindowChromeTest, ToolbarEnablement) {
  makeView();
  // No items: only the two intake commands.
  EXPECT_EQ(enablement(), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(bar().addLinks()->isEnabled());
  EXPECT_TRUE(bar().openTorrent()->isEnabled());
  EXPECT_EQ(bar().speed()->text(), "0.00 B/s");

  // One queued: it counts for both resume and pause.
  auto queued = addItem("https://h/q.iso");
  // The status is set directly, without the scheduler, so the download stays queued and does not
  // start under the free limit.
  queued->setStatus(DownloadStatus::queued);
  pump();
  EXPECT_EQ(enablement(), (std::vector<bool>{true, true, false}));

  // One paused that is being removed: nothing to resume. The check runs before the removal's
  // first poll, which would finish it.
  queued->setStatus(DownloadStatus::paused);
  pump();
  EXPECT_EQ(enablement(), (std::vector<bool>{true, false, false}));
  model->performRemoval(RemovalRequest{Uuid::random(), {queued->id()}, false});
  bridge->flushNow();
  EXPECT_EQ(enablement(), (std::vector<bool>{false, false, false}));
  // The list has to be empty before the next part, whose expected values assume a single completed
  // download.
  ASSERT_TRUE(waitUntil([&] { return manager->items().empty(); }));

  // One completed: "Clear Completed" takes it off the list, keeps its file, then turns off.
  auto done = addItem("https://h/done.iso");
  const auto file = scratch / "dl" / "done.iso";
  std::filesystem::create_directories(file.parent_path());
  // Nothing was really downloaded, so the file is made by hand. The temporary stream closes at the
  // end of the statement, which puts the data on disk before the list is cleared.
  std::ofstream(file) << "data";
  done->setStatus(DownloadStatus::completed);
  pump();
  EXPECT_EQ(enablement(), (std::vector<bool>{false, false, true}));
  bar().clearCompleted()->trigger();
  pump();
  EXPECT_TRUE(manager->items().empty());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(bar().clearCompleted()->isEnabled());
}

TEST_F(WindowChromeTest, ToolbarOrderHelpTextsAndSymbols) {
  makeView();
  // Each row ties a toolbar action to its menu command and to its texts. "Clear Completed" has no
  // keys, so its help text equals its name.
  struct Case {
    QAction* action;
    Command command;
    const char* text;
    const char* help;
    const char* symbol;
  };
  const std::vector<Case> cases = {
      {bar().addLinks(), Command::addLinks, "Add Links", "Add Links (Ctrl+N)", "plus"},
      {bar().openTorrent(), Command::openTorrentFile, "Open Torrent File",
       "Open Torrent File (Ctrl+O)", "doc.badge.arrow.up"},
      {bar().resumeAll(), Command::resumeAll, "Resume All", "Resume All (Ctrl+Alt+R)", "play"},
      {bar().pauseAll(), Command::pauseAll, "Pause All", "Pause All (Ctrl+Alt+P)", "pause"},
      {bar().clearCompleted(), Command::clearCompleted, "Clear Completed", "Clear Completed",
       "checkmark.circle"},
      {bar().inspector(), Command::toggleInspector, "Show Inspector", "Show Inspector (Ctrl+I)",
       "sidebar.right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The menu's own action: its keys sit on one action, so they are never ambiguous.
    EXPECT_EQ(c.action, commands->action(c.command));
    EXPECT_EQ(c.action->toolTip(), c.help);
    EXPECT_EQ(c.action->property("symbolName").toString(), c.symbol);
    QToolButton* b = buttonOf(c.action);
    ASSERT_TRUE(b);
    // The button shows only its icon, but the text is still set on it.
    EXPECT_EQ(b->text(), c.text);
    EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonIconOnly);
  }
  // subtitle, spacer, the five, the speed, the inspector, the search.
  const QList<QAction*> all = view->toolbar()->actions();
  // The size is asserted before the fixed indexes below are used. The five commands take 2 to 6,
  // with one widget each side of the inspector at 8.
  ASSERT_EQ(all.size(), 10);
  EXPECT_EQ(all[2], bar().addLinks());
  EXPECT_EQ(all[6], bar().clearCompleted());
  EXPECT_EQ(view->toolbar()->widgetForAction(all[7]), bar().speed());
  EXPECT_EQ(all[8], bar().inspector());
  EXPECT_EQ(view->toolbar()->widgetForAction(all[9]), static_cast<QWidget*>(view->searchField()));
}

TEST_F(WindowChromeTest, IntakeButtonsOpenTheSheetAndTheChooser) {
  makeView();
  bar().addLinks()->trigger();
  pump();
  ASSERT_TRUE(model->grabber());
  // The request for the sheet is cleared first, so the chooser is opened with no sheet pending.
  model->setGrabber(std::nullopt);
  pump();
  bar().openTorrent()->trigger();
  pump();
  EXPECT_EQ(chooser.shown, 1);
}

TEST_F(WindowChromeTest, InspectorButtonAndTheSettingBothWays) {
  makeView();
  EXPECT_FALSE(view->inspectorPane()->isVisible());
  bar().inspector()->trigger();
  pump();
  // The action writes the setting, and the pane and the button's text are then checked against it.
  // The second half changes the setting alone and expects the same two to follow.
  EXPECT_TRUE(defaults.boolValue("showInspector"));
  EXPECT_TRUE(view->inspectorPane()->isVisible());
  EXPECT_EQ(bar().inspector()->text(), "Hide Inspector");
  EXPECT_EQ(bar().inspector()->toolTip(), "Hide Inspector (Ctrl+I)");
  // Written elsewhere (the menu): pane and button follow.
  defaults.setBool("showInspector", false);
  pump();
  EXPECT_FALSE(view->inspectorPane()->isVisible());
  EXPECT_EQ(bar().inspector()->text(), "Show Inspector");
  EXPECT_EQ(bar().inspector()->toolTip(), "Show Inspector (Ctrl+I)");
}

TEST_F(WindowChromeTest, SpeedLabel) {
  makeView();
  // Even the short "0.00 B/s" must not make the label narrower than its minimum, and the same
  // holds for the longer text below.
  EXPECT_GE(bar().speed()->width(), MainToolbar::speedMinimumWidth);
  addRunning("https://h/a.iso", "a.iso", 1 << 20, 1000, 1536);
  // 1536 bytes are 1.5 × 1024, hence "1.50 KB/s". No pump() is called here, so addRunning() has to
  // leave the label up to date.
  EXPECT_EQ(bar().speed()->text(), "1.50 KB/s");
  EXPECT_EQ(bar().speed()->accessibleName(), "Total speed, 1.50 KB/s");
  EXPECT_GE(bar().speed()->width(), MainToolbar::speedMinimumWidth);
  // The alignment also carries a vertical flag, so only the right-hand bit is compared.
  EXPECT_EQ(bar().speed()->alignment() & Qt::AlignRight, Qt::AlignRight);
}

TEST_F(WindowChromeTest, PauseAllPausesAQueuedDownloadAtOnce) {
  makeView();
  // A limit of zero keeps the started download in the queue, where no runner has to stop before it
  // can be paused.
  manager->setMaxConcurrentDownloads(0);
  auto queued = addItem("https://h/q.iso", true);
  ASSERT_EQ(queued->status(), DownloadStatus::queued);
  pump();
  ASSERT_TRUE(bar().pauseAll()->isEnabled());
  bar().pauseAll()->trigger();
  // This is read before pump(), so the pause has to happen within trigger(). The buttons are
  // checked only after pump().
  EXPECT_EQ(queued->status(), DownloadStatus::paused);
  pump();
  EXPECT_FALSE(bar().pauseAll()->isEnabled());
  EXPECT_TRUE(bar().resumeAll()->isEnabled());
}

// --- Status bar -------------------------------------------------------------------------------

TEST_F(WindowChromeTest, StatusBarTexts) {
  makeView();
  StatusBarView* status = view->statusBar();
  EXPECT_EQ(status->counts()->currentText(), "0 active · 0 queued · 0 completed");
  EXPECT_EQ(status->rate()->text(), "0.00 B/s");
  EXPECT_TRUE(status->sparkline()->rates().empty());

  // Connecting counts as active.
  auto probing = addItem("https://h/p.iso", true);
  // The download counts as connecting only once its runner exists, so the test waits for that
  // before it reads the status.
  ASSERT_TRUE(waitUntil([&] { return runners->count() == 1; }));
  ASSERT_EQ(probing->status(), DownloadStatus::probing);
  pump();
  EXPECT_EQ(status->counts()->currentText(), "1 active · 0 queued · 0 completed");
  // The download is removed so that the counts of the next part start from zero.
  manager->remove(*probing, false);
  pump();

  // A queued torrent and a completed file: the plain rate.
  manager->setMaxConcurrentDownloads(0);
  auto done = addItem("https://h/done.iso");
  done->setStatus(DownloadStatus::completed);
  auto magnet = addItem("magnet:?xt=urn:btih:abc&dn=film.mkv", true);
  ASSERT_EQ(magnet->status(), DownloadStatus::queued);
  pump();
  // A queued torrent is not active, so the rate stays in its plain form; the active torrent
  // further down switches it to the form with both directions.
  EXPECT_EQ(status->counts()->currentText(), "0 active · 1 queued · 1 completed");
  EXPECT_EQ(status->rate()->text(), "0.00 B/s");
  manager->remove(*magnet, false);
  pump();

  // An active torrent: down and up, the upload at zero.
  manager->setMaxConcurrentDownloads(3);
  // The limit was raised from zero just before, as this download could not start otherwise.
  auto running = addRunning("magnet:?xt=urn:btih:def&dn=b.mkv", "b.mkv", 1 << 20, 100, 1536);
  pump();
  EXPECT_EQ(status->rate()->text(), "down 1.50 KB/s  up 0.00 B/s");

  // The sample is taken by hand at the test clock's time, so the sparkline gets exactly one
  // reading. It holds the raw 1536 bytes per second, not the rounded text.
  model->history().sample(*manager, clock.wall);
  bridge->flushNow();
  pump();
  EXPECT_EQ(status->sparkline()->rates(), std::vector<double>{1536});
}

TEST_F(WindowChromeTest, StatusBarFallsBackToTheShortCountsWhenNarrow) {
  startModel();
  // These downloads are not started, so each of the three long counts stays at zero while the
  // short text counts all six.
  for (int i = 0; i < 6; ++i) addItem("https://h/f" + std::to_string(i) + ".iso");
  // The bar is built on its own, outside the main window, so its width can be set without the
  // window's layout taking part.
  StatusBarView status(*bridge, *pulse);
  // The third step returns to the first width to show that the long text comes back after the
  // short one.
  std::vector<std::pair<int, QString>> steps = {
      {1000, "0 active · 0 queued · 0 completed"},
      {300, "6 downloads"},
      {1000, "0 active · 0 queued · 0 completed"},
  };
  status.show();
  for (const auto& [width, text] : steps) {
    SCOPED_TRACE(width);
    status.resize(width, StatusBarView::barHeight);
    pump();
    EXPECT_EQ(status.counts()->currentText(), text);
  }
  // The layout never squeezes the label below the short text.
  EXPECT_GE(status.counts()->minimumSizeHint().width(),
            status.counts()->fontMetrics().horizontalAdvance("6 downloads"));
}

TEST_F(WindowChromeTest, StatusBarSitsUnderTheListColumnOnly) {
  makeView();
  // With the inspector open the list column is narrower than the window, so a bar across the full
  // width would fail the checks below.
  defaults.setBool("showInspector", true);
  for (int width : {820, 2000}) {
    SCOPED_TRACE(width);
    view->resize(width, 680);
    pump();
    StatusBarView* status = view->statusBar();
    EXPECT_EQ(status->height(), 32);
    EXPECT_EQ(status->sparkline()->size(), QSize(76, 18));
    // The parent of the empty state is the area that fills the list column, and its edges are what
    // the bar has to line up with.
    QWidget* pages = view->emptyState()->parentWidget();
    // Both rectangles are moved into the window's coordinates, as each widget's own position is
    // relative to its parent.
    const QRect bar(status->mapTo(view.get(), QPoint(0, 0)), status->size());
    const QRect list(pages->mapTo(view.get(), QPoint(0, 0)), pages->size());
    EXPECT_EQ(bar.left(), list.left());
    EXPECT_EQ(bar.width(), list.width());
    // QRect::bottom() is the last row inside the rectangle, so the bar starts one below it. At a
    // height of 680 the bar covers rows 648 to 679 and the list ends at 647.
    EXPECT_EQ(bar.top(), list.bottom() + 1);
    EXPECT_EQ(bar.bottom(), view->height() - 1);
  }
}

// --- Clipboard banner -------------------------------------------------------------------------

TEST_F(WindowChromeTest, BannerMessageFollowsTheOffer) {
  makeView();
  ClipboardBanner* banner = view->banner();
  EXPECT_FALSE(banner->isVisible());
  model->clipboard().setLinks({url("https://h/a")});
  pump();
  EXPECT_TRUE(banner->isVisible());
  // One link takes the singular; the three set below take the plural.
  EXPECT_EQ(banner->message()->text(), "1 link copied");
  EXPECT_EQ(banner->accessibleName(), "Links found on the clipboard");
  model->clipboard().setLinks({url("https://h/a"), url("https://h/b"), url("https://h/c")});
  pump();
  EXPECT_EQ(banner->message()->text(), "3 links copied");
  // Above the list.
  EXPECT_LT(banner->mapTo(view.get(), QPoint(0, 0)).y(),
            view->emptyState()->mapTo(view.get(), QPoint(0, 0)).y());
}

TEST_F(WindowChromeTest, BannerButtons) {
  const std::vector<Url> links = {url("https://h/a"), url("https://h/b"), url("https://h/c")};
  makeView();
  // This download is there only to show at the end that the banner's buttons leave the list alone.
  auto item = addItem("https://h/kept.iso");
  ClipboardBanner* banner = view->banner();

  // Review: the sheet with the links, one per line; the offer is gone.
  model->clipboard().setLinks(links);
  pump();
  QTest::mouseClick(banner->reviewButton(), Qt::LeftButton);
  pump();
  ASSERT_TRUE(model->grabber());
  // The line breaks stand between the links, with none after the last.
  EXPECT_EQ(model->grabber()->text, "https://h/a\nhttps://h/b\nhttps://h/c");
  EXPECT_TRUE(model->clipboard().links().empty());
  EXPECT_FALSE(banner->isVisible());

  // With a request pending, Review asks for no second one and still clears.
  const Uuid pending = model->grabber()->id;
  model->clipboard().setLinks(links);
  pump();
  QTest::mouseClick(banner->reviewButton(), Qt::LeftButton);
  pump();
  ASSERT_TRUE(model->grabber());
  // The request from the first review is still open. The same id shows that it was kept and not
  // replaced by a new one.
  EXPECT_EQ(model->grabber()->id, pending);
  EXPECT_TRUE(model->clipboard().links().empty());
  EXPECT_FALSE(banner->isVisible());
  // The open request is cleared so that the check after Dismiss can tell whether that button
  // opened one.
  model->setGrabber(std::nullopt);
  pump();

  // Dismiss: nothing opens, the list is untouched.
  model->clipboard().setLinks(links);
  pump();
  QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(model->grabber());
  EXPECT_TRUE(model->clipboard().links().empty());
  EXPECT_FALSE(banner->isVisible());
  ASSERT_EQ(manager->items().size(), 1u);
  // The same object is expected, not just a list of the same size.
  EXPECT_EQ(manager->items()[0], item);
}

}  // namespace
}  // namespace zelto::test
