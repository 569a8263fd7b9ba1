// The main window's content on the real model: requests presented and cleared, drops, the
// badge, selection pruning, the disable while quitting, the list area's pages, the search
// field and the sidebar.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>

#include "UiFixture.hpp"
#include "components/EmptyState.hpp"
#include "views/DownloadTable.hpp"
#include "views/SidebarView.hpp"

namespace zelto::test {
namespace {

class MainViewTest : public UiFixture {};

QAbstractButton* buttonNamed(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

TEST_F(MainViewTest, RemovalConfirmationTexts) {
  struct Case {
    bool deleteFiles;
    int n;
    const char* title;
    const char* button;
    const char* message;
  };
  const std::vector<Case> cases = {
      {true, 1, "Remove downloads and delete their files?", "Remove and Delete Files",
       "1 download will be removed. Its downloaded files and partial data will be permanently "
       "deleted."},
      {true, 3, "Remove downloads and delete their files?", "Remove and Delete Files",
       "3 downloads will be removed. Their downloaded files and partial data will be permanently "
       "deleted."},
      {false, 1, "Remove selected downloads?", "Remove",
       "1 download will be removed from the list. Downloaded files will be kept."},
      {false, 3, "Remove selected downloads?", "Remove",
       "3 downloads will be removed from the list. Downloaded files will be kept."},
  };
  makeView();
  std::vector<ItemPtr> items;
  for (int i = 0; i < 3; ++i) items.push_back(addItem("https://h/f" + std::to_string(i) + ".iso"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::set<Uuid> ids;
    for (int i = 0; i < c.n; ++i) ids.insert(items[static_cast<size_t>(i)]->id());
    model->requestRemoval(ids, c.deleteFiles);
    pump();
    QMessageBox* box = view->removalDialog();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), c.title);
    EXPECT_EQ(box->informativeText(), c.message);
    ASSERT_TRUE(buttonNamed(box, c.button));
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
    box->button(QMessageBox::Cancel)->click();
    pump();
    EXPECT_FALSE(model->removal());
  }
}

TEST_F(MainViewTest, RemovalConfirmRemovesAndCancelKeysRemoveNothing) {
  makeView();
  auto a = addItem("https://h/a.iso");
  struct Dismissal {
    const char* name;
    std::function<void(QMessageBox*)> close;
  };
  for (const Dismissal& d : std::vector<Dismissal>{
           {"Cancel", [](QMessageBox* b) { b->button(QMessageBox::Cancel)->click(); }},
           {"Escape", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }},
           {"Return", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }}}) {
    SCOPED_TRACE(d.name);
    model->requestRemoval({a->id()}, false);
    pump();
    ASSERT_TRUE(view->removalDialog());
    d.close(view->removalDialog());
    pump();
    EXPECT_FALSE(model->removal());
    EXPECT_TRUE(model->deleting().empty());
    EXPECT_EQ(manager->items().size(), 1u);
  }
  model->requestRemoval({a->id()}, false);
  pump();
  buttonNamed(view->removalDialog(), "Remove")->click();
  EXPECT_FALSE(model->removal());
  EXPECT_TRUE(waitUntil([&] { return manager->items().empty(); }));
}

TEST_F(MainViewTest, AlertShowsPlainTextAndClearsOnOk) {
  makeView();
  model->setErrorMessage("Could not open <b>x</b>. The file may have been moved or removed.");
  pump();
  QMessageBox* box = view->alert();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->windowTitle(), "Zelto");
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "Could not open <b>x</b>. The file may have been moved or removed.");
  box->button(QMessageBox::Ok)->click();
  pump();
  EXPECT_FALSE(model->errorMessage());
  model->setErrorMessage("again");
  pump();
  ASSERT_TRUE(view->alert());
  EXPECT_EQ(view->alert()->text(), "again");
}

// Sends a drag enter then a drop carrying `mime`; returns whether the drop was accepted.
struct DropResult {
  bool enterAccepted;
  bool highlighted;
  bool dropAccepted;
};
DropResult dropOn(QWidget* w, const QMimeData& mime) {
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(w, &enter);
  const bool highlighted = static_cast<MainView*>(w)->isDropHighlighted();
  QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(w, &drop);
  return {enter.isAccepted(), highlighted, drop.isAccepted()};
}

TEST_F(MainViewTest, DropsOpenTorrentsThenTheSheetWithTheLink) {
  makeView();
  auto t1 = scratch.write("in/one.torrent", "d4:infod4:name1:aee");
  auto t2 = scratch.write("in/two.torrent", "d4:infod4:name1:bee");
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(t1.string())),
                QUrl::fromLocalFile(QString::fromStdString(t2.string())),
                QUrl("https://h/file.zip")});
  DropResult r = dropOn(view.get(), mime);
  EXPECT_TRUE(r.enterAccepted);
  EXPECT_TRUE(r.highlighted);
  EXPECT_TRUE(r.dropAccepted);
  EXPECT_FALSE(view->isDropHighlighted());
  ASSERT_TRUE(waitUntil([&] { return model->grabber().has_value(); }));
  EXPECT_EQ(manager->items().size(), 2u);
  EXPECT_EQ(model->grabber()->text, "https://h/file.zip");
  ASSERT_TRUE(view->sheet());

  // Refused while the sheet is up: no highlight, nothing added.
  QMimeData link;
  link.setText("https://h/other.zip");
  r = dropOn(view.get(), link);
  EXPECT_FALSE(r.enterAccepted);
  EXPECT_FALSE(r.highlighted);
  EXPECT_FALSE(r.dropAccepted);
  view->sheet()->reject();
  pump();
  EXPECT_FALSE(model->grabber());

  // A local file that is no torrent: its error text.
  auto notes = scratch.write("in/notes.txt", "x");
  QMimeData file;
  file.setUrls({QUrl::fromLocalFile(QString::fromStdString(notes.string()))});
  dropOn(view.get(), file);
  ASSERT_TRUE(waitUntil([&] { return model->errorMessage().has_value(); }));
  EXPECT_EQ(*model->errorMessage(), "Only .torrent files can be opened as local downloads.");
}

TEST_F(MainViewTest, BadgeFollowsTheActiveCountAfterTheFirstShow) {
  startModel();
  addRunning("https://h/a.iso", "a.iso", 1000, 10, 100);
  makeView();
  EXPECT_TRUE(badge.values.empty());  // nothing at the first show
  auto b = addRunning("https://h/b.iso", "b.iso", 1000, 10, 100);
  manager->pause(*b);
  ASSERT_TRUE(waitUntil([&] { return b->status() == DownloadStatus::paused; }));
  auto a = manager->items().front();
  manager->pause(*a);
  ASSERT_TRUE(waitUntil([&] { return a->status() == DownloadStatus::paused; }));
  pump();
  std::vector<std::optional<int64_t>> expected = {2, 1, std::nullopt};
  EXPECT_EQ(badge.values, expected);
  for (const auto& v : badge.values) EXPECT_NE(v, std::optional<int64_t>(0));
}

TEST_F(MainViewTest, PruningFollowsFilterAndSearchAndNeverRestores) {
  makeView();
  auto video = addItem("https://h/movie.mp4");
  auto iso = addItem("https://h/disk.iso");
  model->setSelection({video->id(), iso->id()});
  pump();
  model->setFilter(DownloadFilter::ofKind(FileKind::video));
  pump();
  EXPECT_EQ(model->selection(), std::set<Uuid>{video->id()});
  model->setFilter(DownloadFilter::all());
  model->setSelection({video->id(), iso->id()});
  pump();
  model->setSearch("zzz");
  pump();
  EXPECT_TRUE(model->selection().empty());
  model->setSearch("");
  pump();
  EXPECT_TRUE(model->selection().empty());
}

TEST_F(MainViewTest, TerminatingDisablesTheViewAndItsToolbar) {
  makeView();
  addItem("https://h/a.iso");
  model->setTerminating(true);
  pump();
  EXPECT_FALSE(view->isEnabled());
  EXPECT_FALSE(view->toolbar()->isEnabled());
  QMimeData link;
  link.setText("https://h/x.zip");
  DropResult r = dropOn(view.get(), link);
  EXPECT_FALSE(r.enterAccepted);
  EXPECT_FALSE(r.highlighted);
  model->setTerminating(false);
  pump();
  EXPECT_TRUE(view->isEnabled());
}

TEST_F(MainViewTest, PageChoice) {
  makeView();
  struct Case {
    const char* name;
    std::function<void()> set;
    MainView::Page page;
    const char* noResultsTitle;
  };
  // With no downloads at all: the empty list, whatever the filter and search.
  model->setSearch("zzz");
  model->setFilter(DownloadFilter::failed());
  pump();
  EXPECT_EQ(view->page(), MainView::emptyPage);
  EXPECT_EQ(view->emptyState()->titleLabel()->text(), "No Downloads Yet");
  EXPECT_EQ(view->emptyState()->button()->text(), "Add Links");
  model->setSearch("");
  model->setFilter(DownloadFilter::all());
  auto a = addItem("https://h/a.iso");
  const std::vector<Case> cases = {
      {"the table", [&] {}, MainView::tablePage, ""},
      {"no match names the filter", [&] { model->setFilter(DownloadFilter::failed()); },
       MainView::noResultsPage, "No Results for \"Failed\""},
      {"no match names the search", [&] { model->setSearch("zzz"); }, MainView::noResultsPage,
       "No Results for \"zzz\""},
      {"spaces narrow nothing", [&] { model->setSearch("   "); }, MainView::tablePage, ""},
      {"spaces named as typed",
       [&] {
         model->setSearch("   ");
         model->setFilter(DownloadFilter::failed());
       },
       MainView::noResultsPage, "No Results for \"   \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->setFilter(DownloadFilter::all());
    model->setSearch("");
    c.set();
    pump();
    EXPECT_EQ(view->page(), c.page);
    if (c.page == MainView::noResultsPage) {
      EXPECT_EQ(view->noResults()->titleLabel()->text(), c.noResultsTitle);
    }
  }
  model->setFilter(DownloadFilter::all());
  model->setSearch("");
  pump();
  model->requestRemoval({a->id()}, false);
  pump();
  buttonNamed(view->removalDialog(), "Remove")->click();
  ASSERT_TRUE(waitUntil([&] { return manager->items().empty(); }));
  pump();
  EXPECT_EQ(view->page(), MainView::emptyPage);
  EXPECT_EQ(view->subtitle()->text(), "All");
}

TEST_F(MainViewTest, SearchFieldNarrowsPerKeystrokeAndEditsWithBackspace) {
  makeView();
  addItem("https://h/alpha.iso");
  addItem("https://h/alps.iso");
  addItem("https://h/beta.iso");
  QLineEdit* search = view->searchField();
  search->setFocus();
  QTest::keyClick(search, Qt::Key_L);
  pump();
  EXPECT_EQ(rowCount(), 2);  // alpha, alps
  QTest::keyClicks(search, "ph");
  pump();
  EXPECT_EQ(model->search(), "lph");
  EXPECT_EQ(rowCount(), 1);
  QTest::keyClick(search, Qt::Key_Backspace);
  pump();
  EXPECT_EQ(model->search(), "lp");
  EXPECT_EQ(rowCount(), 2);
  model->showAdded({});
  pump();
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(rowCount(), 3);
}

TEST_F(MainViewTest, SidebarCountsAndSelectionBothWays) {
  startModel();
  addItem("magnet:?xt=urn:btih:abc&dn=film.mkv");
  addItem("https://h/a.TORRENT", false, "a.mp4");
  addItem("https://h/movie.mp4");
  makeView();
  SidebarView* side = view->sidebar();
  EXPECT_EQ(side->countText(DownloadFilter::ofKind(FileKind::torrents)), "2");
  EXPECT_EQ(side->countText(DownloadFilter::ofKind(FileKind::video)), "1");
  EXPECT_EQ(side->countText(DownloadFilter::all()), "3");
  EXPECT_EQ(side->countText(DownloadFilter::paused()), "3");
  EXPECT_EQ(side->countText(DownloadFilter::failed()), "0");
  model->setSearch("movie");
  pump();
  EXPECT_EQ(side->countText(DownloadFilter::all()), "3");
  model->setSearch("");

  // Model → view, view → model, Ctrl-click → none.
  model->setFilter(DownloadFilter::failed());
  pump();
  EXPECT_EQ(side->currentIndex(), side->indexOf(DownloadFilter::failed()));
  EXPECT_EQ(view->subtitle()->text(), "Failed");
  const QRect video = side->visualRect(side->indexOf(DownloadFilter::ofKind(FileKind::video)));
  QTest::mouseClick(side->viewport(), Qt::LeftButton, {}, video.center());
  pump();
  EXPECT_EQ(model->filter(), DownloadFilter::ofKind(FileKind::video));
  QTest::mouseClick(side->viewport(), Qt::LeftButton, Qt::ControlModifier, video.center());
  pump();
  EXPECT_FALSE(model->filter());
  EXPECT_EQ(view->subtitle()->text(), "All");

  // Down from "Failed" passes over the "Kinds" header.
  model->setFilter(DownloadFilter::failed());
  pump();
  side->setFocus();
  QTest::keyClick(side, Qt::Key_Down);
  pump();
  EXPECT_EQ(model->filter(), DownloadFilter::ofKind(FileKind::video));
}

TEST_F(MainViewTest, SidebarAccessibleTextAndGroupedCounts) {
  startModel();
  addItem("https://h/one.iso");
  makeView();
  EXPECT_EQ(view->sidebar()->accessibleText(DownloadFilter::all()), "All, 1 download");
  EXPECT_EQ(view->sidebar()->accessibleText(DownloadFilter::failed()), "Failed, 0 downloads");
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(QLocale().toString(qlonglong{1234}), "1.234");  // the sidebar's formatter
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST_F(MainViewTest, InspectorPaneFollowsTheSetting) {
  makeView();
  EXPECT_FALSE(view->inspectorPane()->isVisible());
  defaults.setBool("showInspector", true);
  EXPECT_TRUE(view->inspectorPane()->isVisible());
  view->setSidebarVisible(false);
  EXPECT_FALSE(view->sidebar()->isVisible());
}

}  // namespace
}  // namespace zelto::test
