// The main window's content on the real model: requests presented and cleared, drops, the
// badge, selection pruning, the disable while quitting, the list area's pages, the search
// field and the sidebar.
#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QWindow>

#include <cmath>

#include "UiFixture.hpp"
#include "components/EmptyState.hpp"
#include "components/Icons.hpp"
#include "components/Theme.hpp"
#include "components/WrapText.hpp"
#include "views/ClipboardBanner.hpp"
#include "views/DownloadTable.hpp"
#include "views/MainToolbar.hpp"
#include "views/MenuBarContent.hpp"
#include "views/SidebarView.hpp"
#include "views/StatusBarView.hpp"

namespace zelto::test {
namespace {

class MainViewTest : public UiFixture {};

// The match is on the exact text, and the result is null when no button has it. `box` is used
// unchecked, so the dialog must be up.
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
  // Number changes the noun and the pronoun ("1 download", "Its"; "3 downloads", "Their"). Only
  // the texts for deleting files warn that the loss is permanent.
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
    // The request only sets the model's state; the view presents its dialog once events have run.
    model->requestRemoval(ids, c.deleteFiles);
    pump();
    QMessageBox* box = view->removalDialog();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), c.title);
    EXPECT_EQ(box->informativeText(), c.message);
    ASSERT_TRUE(buttonNamed(box, c.button));
    // With Cancel as the default, a Return pressed without reading removes nothing.
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
    // Cancelling keeps all three items for the next case and clears the request, so that case
    // starts with no removal pending.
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
  // Return belongs among the dismissals because it presses the default button, which is Cancel.
  // After each one the same item must still be there for the next round.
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
    // Not even the start of a removal: an item on its way out would be listed here while still
    // among the manager's items.
    EXPECT_TRUE(model->deleting().empty());
    EXPECT_EQ(manager->items().size(), 1u);
  }
  model->requestRemoval({a->id()}, false);
  pump();
  buttonNamed(view->removalDialog(), "Remove")->click();
  // Checked without a pump, so the click itself must clear the request. The item goes later, which
  // is why the next line waits.
  EXPECT_FALSE(model->removal());
  EXPECT_TRUE(waitUntil([&] { return manager->items().empty(); }));
}

TEST_F(MainViewTest, AlertShowsPlainTextAndClearsOnOk) {
  makeView();
  // By default QMessageBox guesses whether a text is rich, and these tags would then turn into
  // bold type. The plain format keeps them as characters.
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
  // A second message after the first was cleared must raise an alert again, with the new text and
  // not the old.
  model->setErrorMessage("again");
  pump();
  ASSERT_TRUE(view->alert());
  EXPECT_EQ(view->alert()->text(), "again");
}

// Sends a drag enter then a drop carrying `mime`; returns whether the drop was accepted.
struct DropResult {
  bool enterAccepted;
  // Read between the enter and the drop, since the drop ends the highlight.
  bool highlighted;
  bool dropAccepted;
};
// `w` must be a MainView, as the cast below is unchecked. The drop is sent even if the enter was
// refused, so a refusal is tested at both steps. sendEvent returns after delivery, so `mime` need
// only live through the call.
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
  // The two torrents differ in the name inside, "a" and "b", so they are different torrents and
  // both must be added.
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
  // The request is the last result of the drop: once it is set, both torrents must already be in
  // the manager. Its text holds the web link alone, without the file paths.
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
  // What matters here is the error message, which arrives later through the model, so the result
  // of the drop is not looked at.
  dropOn(view.get(), file);
  ASSERT_TRUE(waitUntil([&] { return model->errorMessage().has_value(); }));
  EXPECT_EQ(*model->errorMessage(), "Only .torrent files can be opened as local downloads.");
}

TEST_F(MainViewTest, ALinkDroppedOnTheSearchFieldOpensTheSheet) {
  startModel();
  auto present = addItem("https://h/present.iso");
  makeView();
  showInspector();
  // The selection fills the inspector, so its widgets exist when all children are searched below.
  // Line edits take drops by default; one that still did would receive the link as text in place
  // of the view.
  model->setSelection({present->id()});
  pump();
  // No widget inside takes drops of its own, the inspector's texts and chart included.
  for (QWidget* w : view->findChildren<QWidget*>()) {
    EXPECT_FALSE(w->acceptDrops()) << w->metaObject()->className();
  }
  // Through the window, as the window system delivers a drag: the widget under the pointer
  // that takes drops gets it.
  QWindow* window = view->windowHandle();
  ASSERT_TRUE(window);
  QLineEdit* search = view->searchField();
  // Events sent to the window need window coordinates, and the view is the window here, so the
  // centre of the field is mapped to the view.
  const QPoint at = search->mapTo(view.get(), search->rect().center());
  QMimeData mime;
  mime.setText("https://h/dropped.zip");
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(window, &enter);
  // A real drag moves between enter and drop, and Qt looks for the widget under the pointer again
  // on a move.
  QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(window, &move);
  EXPECT_TRUE(view->isDropHighlighted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(window, &drop);
  ASSERT_TRUE(waitUntil([&] { return model->grabber().has_value(); }));
  EXPECT_EQ(model->grabber()->text, "https://h/dropped.zip");
  // Had the field taken the link, the search would now hold it and narrow the table down to the
  // no-results page.
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(model->search(), "");
  EXPECT_EQ(view->page(), MainView::tablePage);
}

TEST_F(MainViewTest, BadgeFollowsTheActiveCountAfterTheFirstShow) {
  startModel();
  addRunning("https://h/a.iso", "a.iso", 1000, 10, 100);
  makeView();
  EXPECT_TRUE(badge.values.empty());  // nothing at the first show
  auto b = addRunning("https://h/b.iso", "b.iso", 1000, 10, 100);
  manager->pause(*b);
  // Each pause is waited for before the next, so the count passes through every step: two running,
  // then one, then none.
  ASSERT_TRUE(waitUntil([&] { return b->status() == DownloadStatus::paused; }));
  auto a = manager->items().front();
  manager->pause(*a);
  ASSERT_TRUE(waitUntil([&] { return a->status() == DownloadStatus::paused; }));
  pump();
  // The second item raises the count to 2, pausing it gives 1, and pausing the first clears the
  // badge. Clearing is sent as no value, not as 0.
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
  // The video filter hides disk.iso, so only the video stays selected.
  model->setFilter(DownloadFilter::ofKind(FileKind::video));
  pump();
  EXPECT_EQ(model->selection(), std::set<Uuid>{video->id()});
  model->setFilter(DownloadFilter::all());
  // Returning to all downloads does not select the hidden item again, so the test selects both
  // anew before it tries the search.
  model->setSelection({video->id(), iso->id()});
  pump();
  model->setSearch("zzz");
  pump();
  EXPECT_TRUE(model->selection().empty());
  // Both rows are back in the list, but the selection emptied by "zzz" has to stay empty.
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
  // The events go straight to the view, so it must refuse them itself while it is disabled.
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
  // The title names the search text if there is any, otherwise the filter. Three spaces filter
  // nothing, so alone they leave the table; with the "Failed" filter the page is empty and the
  // title quotes the spaces.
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
    // Both settings are put back before each case, and events run only after its own change, so
    // nothing carries over from the case before.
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
  // Removing the last item must lead to the empty page and not to the no-results page, since no
  // search or filter is set.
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
  // The text becomes "lph", which is in "alpha" but not in "alps".
  QTest::keyClicks(search, "ph");
  pump();
  EXPECT_EQ(model->search(), "lph");
  EXPECT_EQ(rowCount(), 1);
  // The key must edit the text and not act on the downloads: "lp" matches both names again.
  QTest::keyClick(search, Qt::Key_Backspace);
  pump();
  EXPECT_EQ(model->search(), "lp");
  EXPECT_EQ(rowCount(), 2);
  // Showing added downloads clears the search in the model. The field has to follow, and all three
  // rows return.
  model->showAdded({});
  pump();
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(rowCount(), 3);
}

TEST_F(MainViewTest, SidebarCountsAndSelectionBothWays) {
  startModel();
  // The magnet counts as a torrent although its name ends in .mkv, and so does the .TORRENT link
  // below, in capitals and named a.mp4. That leaves movie.mp4 as the only video.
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
  // The counts cover all downloads; a search narrows the table but not the sidebar's numbers.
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
  // A Ctrl-click on the selected row deselects it, which leaves the model without a filter. The
  // subtitle then reads "All", as it would for the filter of that name.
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
  // German groups thousands with a point. The default locale belongs to the whole process, so it
  // must not stay German for the tests that run later.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(QLocale().toString(qlonglong{1234}), "1.234");  // the sidebar's formatter
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// WCAG's contrast between the strongest ink in `r` and the background at its corner.
double inkContrast(const QImage& img, const QRect& r) {
  // Each channel is made linear, then weighted. The weights add up to 1, so white gives 1 and
  // black 0, and black on white has the highest contrast, 1.05 / 0.05 = 21.
  auto luminance = [](QColor c) {
    auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  // The corner stands for the background, so no ink may reach the top left pixel of `r`.
  const double back = luminance(img.pixelColor(r.topLeft()));
  // 1 is the lowest ratio there is, and the result for an area of a single colour.
  double best = 1;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const double l = luminance(img.pixelColor(x, y));
      // The lighter value is always the one divided, so the ratio works for dark text on light and
      // for light text on dark.
      best = std::max(best, (std::max(l, back) + 0.05) / (std::min(l, back) + 0.05));
    }
  }
  return best;
}

TEST_F(MainViewTest, SidebarHeadersReadInTheStylesPaletteAndTitlesTakeTwoLines) {
  const QPalette before = QApplication::palette();
  makeView();
  SidebarView* side = view->sidebar();
  const QStandardItemModel& rows = side->rows();
  for (const auto& [name, palette] :
       {std::pair{"the style's own", QApplication::style()->standardPalette()},
        std::pair{"dark", Theme::darkPalette()}}) {
    SCOPED_TRACE(name);
    QApplication::setPalette(palette);
    pump();
    const QImage img = side->grab().toImage();
    for (int r = 0; r < rows.rowCount(); ++r) {
      // Rows with a filter index are the filters; the ones without are the headers, which are what
      // is measured.
      if (rows.item(r)->data(SidebarView::FilterIndexRole).isValid()) continue;
      SCOPED_TRACE(rows.item(r)->text().toStdString());
      EXPECT_GE(inkContrast(img, side->visualRect(rows.index(r, 0))), 3.0);
    }
  }
  QApplication::setPalette(before);
  pump();

  // "Disk Images and Apps" in two lines at the sidebar's width, and its row tall enough.
  const QModelIndex apps = side->indexOf(DownloadFilter::ofKind(FileKind::applications));
  const QModelIndex video = side->indexOf(DownloadFilter::ofKind(FileKind::video));
  // The title gets what the row leaves after 58 pixels and the width of the count: with a row 200
  // wide and a count of 10, 132 remain. A change to the row's layout has to be made here too.
  const int titleWidth = side->visualRect(apps).width() - 58 -
                         QFontMetrics(Theme::font(FontRole::caption))
                             .horizontalAdvance(apps.data(SidebarView::CountRole).toString());
  const QStringList lines =
      SidebarView::titleLines(side->font(), "Disk Images and Apps", titleWidth);
  EXPECT_EQ(lines, QStringList({"Disk Images and", "Apps"}));
  EXPECT_GE(side->visualRect(apps).height(), 2 * QFontMetrics(side->font()).lineSpacing());
  EXPECT_GT(side->visualRect(apps).height(), side->visualRect(video).height());
  // A title too long for two lines ends cut, in two lines still.
  const QStringList cut = SidebarView::titleLines(side->font(), QString(60, QLatin1Char('x')), 100);
  ASSERT_EQ(cut.size(), 2);
  EXPECT_TRUE(cut[1].endsWith(QChar(0x2026)));
}

// The colour of a pixmap's most opaque pixel.
QColor inkOf(const QPixmap& pm) {
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  // Starts fully transparent, which is also the result for an empty picture. Strong pixels are
  // wanted because the soft edges of a symbol carry only part of its colour; among equals the
  // first one wins.
  QColor best(Qt::transparent);
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (img.pixelColor(x, y).alpha() > best.alpha()) best = img.pixelColor(x, y);
    }
  }
  return best;
}

bool near(QColor a, QColor b) {
  // Allows a difference of 2 in each channel for rounding in drawn symbols: 120 and 122 match, 120
  // and 123 do not. Alpha is not compared.
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
         std::abs(a.blue() - b.blue()) <= 2;
}

TEST_F(MainViewTest, ASwitchToDarkAtRunTimeReachesEveryColour) {
  const QPalette before = QApplication::palette();
  // Starting from the light palette, whatever was set before, makes the later change a real
  // switch.
  QApplication::setPalette(Theme::lightPalette());
  startModel();
  auto item = addItem("https://h/one.iso");
  makeView();
  showInspector();
  model->setSelection({item->id()});
  // Links on offer give the banner something to show, so its symbol can be checked below.
  model->clipboard().setLinks({url("https://h/a.zip")});
  MenuBarContent panel(*bridge, *pulse, frames, motion, {});
  panel.show();
  pump();

  const QPalette dark = Theme::darkPalette();
  QApplication::setPalette(dark);
  pump();
  // The table's empty space, below its one row, in the dark base colour.
  QWidget* cells = view->table()->viewport();
  EXPECT_EQ(pixel(cells, {5, cells->height() - 5}), dark.color(QPalette::Base));
  // The toolbar's symbols in the dark palette's text colour.
  const QColor ink = Theme::color(ColorRole::primary, dark);
  for (QAction* a : view->toolbar()->actions()) {
    // Separators and actions that hold a widget have no icon to measure.
    if (a->icon().isNull()) continue;
    SCOPED_TRACE(a->text().toStdString());
    EXPECT_TRUE(near(inkOf(a->icon().pixmap(16)), ink));
  }
  // Texts in a theme colour: status bar, toolbar speed, subtitle, tray panel, inspector.
  const QColor secondary = Theme::color(ColorRole::secondary, dark);
  // These come from the view and the separate tray panel. The colour is read from each palette, so
  // no text has to be drawn.
  for (QWidget* w : std::initializer_list<QWidget*>{
           view->statusBar()->rate(), view->toolbarControls()->speed(), view->subtitle(),
           panel.activeCount(),
           view->inspectorPane()->findChild<InspectorView*>()->inspector()->hostText()}) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_EQ(w->palette().color(QPalette::WindowText), secondary);
  }
  // The inspector's bar of actions in the dark bar material.
  QWidget* bar = view->inspectorPane()->findChild<InspectorView*>()->inspector()->actionBar();
  EXPECT_EQ(pixel(bar, {5, bar->height() / 2}), Theme::color(ColorRole::barMaterial, dark));
  // The banner's symbol.
  QLabel* bannerIcon = nullptr;
  // The symbol's label is told from the banner's other labels by the property that marks it.
  for (auto* l : view->banner()->findChildren<QLabel*>()) {
    if (l->property(Icons::symbolProperty).isValid()) bannerIcon = l;
  }
  ASSERT_TRUE(bannerIcon);
  EXPECT_TRUE(near(inkOf(bannerIcon->pixmap()), Theme::color(ColorRole::secondary, dark)));
  // The style's own parts (header, scroll bars) painted as in a window made in the dark palette.
  auto styled = [](MainView& v) {
    QTableView* table = v.table();
    // Only a direct child is wanted: a deeper search could return a scroll area nested inside
    // another part.
    auto* pane =
        v.inspectorPane()->findChild<InspectorView*>()->inspector()->findChild<QScrollArea*>(
            QString(), Qt::FindDirectChildrenOnly);
    return std::vector<std::pair<const char*, QImage>>{
        {"table header", table->horizontalHeader()->grab().toImage()},
        {"table's horizontal scroll bar", table->horizontalScrollBar()->grab().toImage()},
        {"table's vertical scroll bar", table->verticalScrollBar()->grab().toImage()},
        {"inspector's scroll bar", pane->verticalScrollBar()->grab().toImage()}};
  };
  // These pictures must be taken before the view is destroyed. The new view is built with the dark
  // palette already set, so it shows how each part should look, and the switched one is held
  // against it.
  const auto switched = styled(*view);
  view.reset();
  makeView();
  // Shown again for the new view, because styled() follows the inspector's pointers without
  // checking them.
  showInspector();
  const auto made = styled(*view);
  for (std::size_t i = 0; i < switched.size(); ++i) {
    SCOPED_TRACE(switched[i].first);
    // Images are equal only if size and every pixel agree, so a part that changed its layout fails
    // as well as one that kept a light colour.
    EXPECT_TRUE(switched[i].second == made[i].second);
  }
  QApplication::setPalette(before);
  pump();
}

TEST_F(MainViewTest, InspectorPaneFollowsTheSetting) {
  makeView();
  EXPECT_FALSE(view->inspectorPane()->isVisible());
  // No pump follows, so the pane has to react to the setting at once. The sidebar below is
  // switched by a call on the view itself.
  defaults.setBool("showInspector", true);
  EXPECT_TRUE(view->inspectorPane()->isVisible());
  view->setSidebarVisible(false);
  EXPECT_FALSE(view->sidebar()->isVisible());
}

}  // namespace
}  // namespace zelto::test
