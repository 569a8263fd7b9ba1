// The download table on the real model: sorting by header clicks, the proxy against the
// model's own filter, selection by id both ways, keys, cells, the context menu and the
// throughput of field changes.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>

#include "UiFixture.hpp"
#include "base/ByteFormat.hpp"
#include "bridge/AppModelQt.hpp"
#include "components/ElidedLabel.hpp"
#include "views/DownloadContextMenu.hpp"
#include "views/DownloadListModel.hpp"
#include "views/DownloadRowDelegate.hpp"
#include "views/DownloadTable.hpp"
#include "views/FittingHeader.hpp"
#include "views/ListDiff.hpp"
#include "views/StatusBarView.hpp"

namespace zelto::test {
namespace {

// Fixture for the tests that drive the table inside a real window. It adds three lookups to
// UiFixture, and nameAt(), rowCount() and the clicks work on rows as shown, so expectations about
// order follow the current sort and filter and not the order of the list.
class DownloadTableTest : public UiFixture {
 protected:
  // Dereferences view, so makeView() has to run first; a test that prepares items without a view
  // must not call this yet.
  DownloadTable& table() { return *view->table(); }
  // Reads the names from top to bottom as displayed, so one comparison checks both which rows are
  // shown and their order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int r = 0; r < rowCount(); ++r) out.push_back(nameAt(r).toStdString());
    return out;
  }
  // Returns the first entry whose text matches exactly, and null when there is none. The match
  // covers case and punctuation, as in "Remove and Delete Files...".
  QAction* action(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
      if (a->text() == text) return a;
    }
    return nullptr;
  }
};

// Fixes the conventions of listDiff() that a model needs to emit row signals in a valid order:
// removals first, then the reorder, then insertions.
TEST(ListDiffTest, Table) {
  Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random(), d = Uuid::random();
  struct Case {
    std::vector<Uuid> before, after;
    // Inclusive first and last rows, counted in the old list and given from the bottom up. Going
    // from a, b, c, d to b, d gives {2, 2} and then {0, 0}: taking c out first leaves a still at
    // row 0, so no range needs adjusting for an earlier one.
    std::vector<std::pair<int, int>> removed;
    // True only when the items present in both lists change their relative order. Rows that shift
    // because a neighbour came or went do not count.
    bool reordered;
    // Inclusive rows counted in the new list. From a, b to d, b, a the survivors are reordered and
    // d then lands at {0, 0}.
    std::vector<std::pair<int, int>> inserted;
  };
  for (const Case& k : std::vector<Case>{
           {{a, b, c}, {a, b, c}, {}, false, {}},
           {{a, b, c, d}, {a, d}, {{1, 2}}, false, {}},
           {{a, b, c, d}, {b, d}, {{2, 2}, {0, 0}}, false, {}},
           {{a}, {a, b, c}, {}, false, {{1, 2}}},
           {{a, b, c}, {c, a, b}, {}, true, {}},
           {{a, b}, {d, b, a}, {}, true, {{0, 0}}},
       }) {
    ListDiff diff = listDiff(k.before, k.after);
    EXPECT_EQ(diff.removed, k.removed);
    EXPECT_EQ(diff.reordered, k.reordered);
    EXPECT_EQ(diff.inserted, k.inserted);
  }
}

// followList() gets the new list together with a description of the edits. Each case checks that
// the rows end up equal to the list and that the signals on the way are the fewest that explain
// the change, including when the description does not match the list.
TEST(ListModelTest, FollowsAppendsAndRemovalsAndComparesOnlyWhenItMust) {
  std::map<char, std::shared_ptr<DownloadItem>> items;
  for (char n : std::string("abcde")) {
    DownloadRecord r;
    r.id = Uuid::random();
    r.url = *Url::parse(std::string("https://h/") + n);
    items[n] = std::make_shared<DownloadItem>(r);
  }
  // Hands out the same shared items for the same letters, so the lists before and after hold
  // identical objects. Use only the letters a to e: operator[] would insert a null pointer for
  // another one, and ids() would dereference it.
  auto list = [&](const std::string& names) {
    std::vector<std::shared_ptr<DownloadItem>> out;
    for (char n : names) out.push_back(items[n]);
    return out;
  };
  auto ids = [&](const std::string& names) {
    std::vector<Uuid> out;
    for (char n : names) out.push_back(items[n]->id());
    return out;
  };
  // appended, removed and reordered are what the model is told; after is the list it is given and
  // has to match. The last three are the expected numbers of rowsInserted, rowsRemoved and
  // layoutChanged signals.
  struct Case {
    const char* what;
    std::string appended, removed;
    bool reordered;
    std::string after;
    int inserts, removes, layouts;
  };
  // Every case starts from "abc". A signal covers a run of neighbouring rows, so adding d and e
  // costs one insert, while removing a and c, with b between them, costs two removals. When d is
  // both appended and removed, nothing is emitted. The last two give edits that do not produce the
  // new list by themselves, and the rows must still come out right.
  const Case cases[] = {
      {"one appended", "d", "", false, "abcd", 1, 0, 0},
      {"two appended in one turn", "de", "", false, "abcde", 1, 0, 0},
      {"one removed", "", "b", false, "ac", 0, 1, 0},
      {"two apart removed", "", "ac", false, "b", 0, 2, 0},
      {"appended and removed again", "d", "d", false, "abc", 0, 0, 0},
      {"removed and appended", "d", "b", false, "acd", 1, 1, 0},
      {"moved", "", "", true, "cab", 0, 0, 1},
      {"edits that do not add up: compared", "", "", false, "abcd", 1, 0, 0},
      {"appended elsewhere than the end: compared", "d", "", false, "adbc", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadListModel model([] { return 0.0; });
    // Filled before the tester and the spies are attached, so the signals of the first fill are
    // not counted against the case.
    model.setItems(list("abc"));
    // In Fatal mode a broken model contract, such as a row count that disagrees with the announced
    // rows, ends the run at the signal that exposed it, not at some later expectation.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.followList(list(c.after), ListEdits{ids(c.appended), ids(c.removed), c.reordered});
    std::vector<Uuid> rows;
    for (const auto& item : model.items()) rows.push_back(item->id());
    EXPECT_EQ(rows, ids(c.after));
    // Checks rowOf() against the index for every row: a lookup from id to row that went stale
    // after an insert or a removal would return a neighbour here.
    for (const Uuid& id : rows) {
      EXPECT_EQ(DownloadListModel::itemOf(model.index(model.rowOf(id), 0))->id(), id);
    }
    EXPECT_EQ(inserts.count(), c.inserts);
    EXPECT_EQ(removes.count(), c.removes);
    EXPECT_EQ(layouts.count(), c.layouts);
    // A reset would also give the right rows, but views drop their selection and current index on
    // one, so it is ruled out for every case.
    EXPECT_EQ(resets.count(), 0);
  }
}

// Items are added, moved and removed while the view is attached, with a tester on both the list
// model and the proxy, so a wrong signal from either one stops the test.
TEST_F(DownloadTableTest, ModelContractHoldsThroughListChanges) {
  makeView();
  QAbstractItemModelTester sourceTester(&table().listModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester proxyTester(&table().proxy(),
                                       QAbstractItemModelTester::FailureReportingMode::Fatal);
  auto a = addItem("https://h/a.iso");
  auto b = addItem("https://h/b.iso");
  addItem("https://h/c.iso");
  // The target 3 is counted before the item is taken out, so a goes behind c and the list reads b,
  // c, a. Removing b then leaves c, a, which is why a is expected at row 1 below.
  manager->move({0}, 3);
  pump();
  manager->remove(*b, false);
  pump();
  EXPECT_EQ(table().listModel().rowCount(), 2);
  EXPECT_EQ(table().listModel().rowOf(a->id()), 1);
}

TEST_F(DownloadTableTest, SortingByHeaderClicks) {
  // Fixed dates come only from a state file: two at the same instant keep list order.
  startModel();
  auto a = addItem("https://h/File10.iso", false);
  auto b = addItem("https://h/file2.iso", false);
  auto c = addItem("https://h/zeta.bin", false);
  // The first item gets no size on purpose: File10.iso stands for the unknown size in the Size
  // checks further down.
  b->setTotalBytes(100);
  c->setTotalBytes(5000);
  makeView();
  // Newest first by default.
  EXPECT_EQ(names(), (std::vector<std::string>{"zeta.bin", "file2.iso", "File10.iso"}));
  clickHeader(DownloadListModel::name);
  // Names compare without regard to case and with digits read as numbers: file2 comes before
  // File10, where a plain character comparison would put File10 first.
  EXPECT_EQ(names(), (std::vector<std::string>{"file2.iso", "File10.iso", "zeta.bin"}));
  clickHeader(DownloadListModel::name);
  EXPECT_EQ(names(), (std::vector<std::string>{"zeta.bin", "File10.iso", "file2.iso"}));
  // Unknown sizes first ascending, last descending.
  clickHeader(DownloadListModel::size);
  EXPECT_EQ(names(), (std::vector<std::string>{"File10.iso", "file2.iso", "zeta.bin"}));
  clickHeader(DownloadListModel::size);
  EXPECT_EQ(names(), (std::vector<std::string>{"zeta.bin", "file2.iso", "File10.iso"}));
  // ETA and Connections are inert.
  const auto keys = table().sortKeys();
  clickHeader(DownloadListModel::eta);
  clickHeader(DownloadListModel::connections);
  EXPECT_EQ(table().sortKeys(), keys);
  // Qt moves the sort indicator by itself when a header is clicked, so the inert columns have to
  // leave it on the column that really sorts.
  EXPECT_EQ(table().horizontalHeader()->sortIndicatorSection(), DownloadListModel::size);
  // Status, then Name as its tie-breaker after a flip.
  clickHeader(DownloadListModel::name);
  clickHeader(DownloadListModel::status);
  EXPECT_EQ(table().sortKeys().front(), (SortKey{SortField::status, true}));
  // The earlier Name click is kept as the second key, ascending. Flipping Status below does not
  // flip it, so rows with the same status stay in ascending name order.
  EXPECT_EQ(table().sortKeys()[1], (SortKey{SortField::name, true}));
  clickHeader(DownloadListModel::status);
  EXPECT_EQ(names(), (std::vector<std::string>{"file2.iso", "File10.iso", "zeta.bin"}));
  // Back from a placeholder: the default order again.
  model->setSearch("nothing matches");
  // Needed between the two searches: the empty result has to reach the view before the search is
  // cleared, or there would be no placeholder to come back from.
  pump();
  model->setSearch("");
  pump();
  EXPECT_EQ(table().sortKeys(), DownloadSortFilterProxy::defaultKeys());
  (void)a;
}

// Status sorts by the word shown, so Completed, Downloading, Failed and Paused come in
// alphabetical order. Speed sorts by the rate only while a download is active.
TEST_F(DownloadTableTest, StatusWordsAndInactiveSpeedSort) {
  startModel();
  auto completed = addItem("https://h/c.iso");
  auto failed = addItem("https://h/f.iso");
  auto paused = addItem("https://h/p.iso");
  completed->setStatus(DownloadStatus::completed);
  failed->setStatus(DownloadStatus::failed);
  paused->setBytesPerSecond(9999);  // a stale rate counts as 0
  auto running = addRunning("https://h/r.iso", "r.iso", 1000, 10, 50);
  makeView();
  clickHeader(DownloadListModel::status);
  EXPECT_EQ(names(), (std::vector<std::string>{"c.iso", "r.iso", "f.iso", "p.iso"}));
  clickHeader(DownloadListModel::speed);
  // The first click sorts ascending and the second descending. r.iso at 50 bytes per second must
  // then lead, although the paused item still holds the larger figure 9999.
  clickHeader(DownloadListModel::speed);
  EXPECT_EQ(nameAt(0), "r.iso");
  (void)running;
}

// The proxy and the model each apply the filter and the search, and both results must agree for
// every pair. The model's answer is the reference, so no expected names are written down here.
TEST_F(DownloadTableTest, ProxyRowsEqualTheModelsFilteredItems) {
  startModel();
  addItem("https://h/movie.mp4");
  addItem("https://h/song.mp3");
  addItem("magnet:?xt=urn:btih:abc&dn=show.mkv");
  addItem("https://films.example/clip.mov");
  makeView();
  const std::vector<std::optional<DownloadFilter>> filters = {
      std::nullopt,
      DownloadFilter::all(),
      DownloadFilter::paused(),
      DownloadFilter::failed(),
      DownloadFilter::ofKind(FileKind::video),
      DownloadFilter::ofKind(FileKind::torrents)};
  for (const auto& f : filters) {
    // Covers an empty search, one of blanks only, upper case, a word found only in a host name, a
    // fragment shared by several names and one that matches nothing.
    for (const char* search : {"", "  ", "MOVIE", "films", "mp", "zzz"}) {
      model->setFilter(f);
      model->setSearch(search);
      pump();
      // Sets compare only which items are shown, not their order. Items are told apart by file
      // name, so each one added above needs its own.
      std::set<std::string> shown, expected;
      for (int r = 0; r < rowCount(); ++r) shown.insert(nameAt(r).toStdString());
      for (const auto& item : model->filteredItems()) expected.insert(item->filename());
      EXPECT_EQ(shown, expected) << (f ? f->title() : "none") << " / '" << search << "'";
    }
  }
}

TEST_F(DownloadTableTest, SelectionByIdBothWays) {
  startModel();
  auto a = addItem("https://h/a.iso");
  auto b = addItem("https://h/b.iso");
  auto c = addItem("https://h/c.iso");
  auto d = addItem("https://h/d.iso");
  makeView();
  // The newest is on top, so the rows read d, c, b, a. A click on row 0 and a shift-click on row 2
  // take d, c and b.
  clickRow(0);
  clickRow(2, Qt::ShiftModifier);
  EXPECT_EQ(model->selection().size(), 3u);
  EXPECT_EQ(model->selection(), (std::set<Uuid>{d->id(), c->id(), b->id()}));

  // Now the other direction, with two rows that do not touch, so the view has to hold separate
  // ranges.
  model->setSelection({a->id(), c->id()});
  pump();
  EXPECT_EQ(table().selectionModel()->selectedRows().size(), 2);

  // The model writing an equal selection pushes nothing; a re-sort keeps the ids.
  const int pushes = table().selectionPushes();
  QSignalSpy viewChanges(table().selectionModel(), &QItemSelectionModel::selectionChanged);
  model->setSelection({a->id(), c->id()});
  // Sorting by name moves a from row 3 to row 0 and c from row 1 to row 2. The selection has to
  // travel with the rows: no selectionChanged, no push from the model, and the same two ids.
  clickHeader(DownloadListModel::name);
  EXPECT_EQ(table().selectionPushes(), pushes);
  EXPECT_EQ(viewChanges.count(), 0);
  EXPECT_EQ(model->selection(), (std::set<Uuid>{a->id(), c->id()}));
  EXPECT_EQ(table().selectionModel()->selectedRows().size(), 2);
}

// Select all over 2,000 downloads, then Clear Completed takes 1,356 of them, spread through the
// list so that the rows leave in hundreds of runs: the 644 others stay selected in the view and
// in the model, and the view writes nothing back while the rows leave.
TEST_F(DownloadTableTest, ClearCompletedUnderSelectAllKeepsTheOthersSelected) {
  constexpr size_t count = 2000, completed = 1356;
  // Integer division makes the share step up exactly 1,356 times over the 2,000 items. Item 0
  // gives 0 and 0, so it is paused; item 1 gives 2712 / 2000 = 1 against 0 and item 2 gives 2
  // against 1, so both are completed; item 3 gives 2 against 2 and is paused again.
  auto written = writeList(count, [](size_t i) {
    // Spread evenly: item i is completed when the running share passes a whole number.
    return (i + 1) * completed / count != i * completed / count ? DownloadStatus::completed
                                                                : DownloadStatus::paused;
  });
  std::set<Uuid> others;
  for (const auto& r : written) {
    if (r.status != DownloadStatus::completed) others.insert(r.id);
  }
  // Stops here if the spread is not exact, since the later counts all rest on it.
  ASSERT_EQ(others.size(), count - completed);
  makeView();
  table().setFocus();
  key(&table(), Qt::Key_A, Qt::ControlModifier);
  ASSERT_EQ(model->selection().size(), count);

  int writes = 0;
  // Subscribed after Ctrl+A, so the write made by selecting everything is not counted. The mask
  // can carry several fields; only notifications with the selection bit matter here.
  auto sub = model->subscribe([&](FieldMask m) {
    if (m & AppModel::bit(AppModel::Field::selection)) ++writes;
  });
  QSignalSpy runs(&table().proxy(), &QAbstractItemModel::rowsRemoved);
  manager->clearCompleted();
  pump();
  // rowsRemoved fires once for each run of neighbouring rows. With few runs the test would not
  // reach the many partial removals it is about, so a low count fails it.
  EXPECT_GT(runs.count(), 100);  // the fixture does what it says
  // The model drops the removed ids itself, once; the view writes nothing back.
  EXPECT_EQ(writes, 1);
  // Checked before the tick below, so this shows that the removal itself cleaned the selection and
  // not the later pruning.
  EXPECT_EQ(model->selection(), others);
  EXPECT_EQ(rowCount(), static_cast<int>(others.size()));
  std::set<Uuid> viewSelected;
  for (const QModelIndex& i : table().selectionModel()->selectedRows()) {
    // The view knows its rows only by index, so the ids are read back from IdRole as text and
    // parsed for comparison with the model's set.
    viewSelected.insert(*Uuid::parse(i.data(DownloadListModel::IdRole).toString().toStdString()));
  }
  // Sizes first: a failure prints two numbers instead of hundreds of ids.
  EXPECT_EQ(viewSelected.size(), others.size());
  EXPECT_TRUE(viewSelected == others);
  model->tick();  // drops the ids that left the list
  EXPECT_EQ(model->selection().size(), others.size());
  EXPECT_TRUE(model->selection() == others);
}

// 6,000 links started at once are selected as they arrive: one range of rows, not 6,000 of one
// row each, which Qt walks on every question of whether a row is selected.
TEST_F(DownloadTableTest, AnAddedBatchIsSelectedAsOneRangeOfRows) {
  makeView();
  std::vector<DownloadManager::NewDownload> links;
  for (int i = 0; i < 6000; ++i) {
    // Added without starting, so 6,000 transfers do not run behind the test and no status change
    // disturbs the rows.
    links.push_back({.url = url("https://h/n" + std::to_string(i)), .startImmediately = false});
  }
  model->showAdded(manager->add(std::move(links)));
  pump();
  EXPECT_EQ(table().selectionModel()->selectedRows().size(), 6000);
  // selectedRows() counts rows, while selection() is a list of ranges. Both are needed: 6,000
  // ranges of one row would pass the first check and fail this one.
  EXPECT_EQ(table().selectionModel()->selection().size(), 1);
}

TEST_F(DownloadTableTest, AnUnchangedTickKeepsTheCurrentIndexAndTheAnchor) {
  startModel();
  for (const char* n : {"a", "b", "c", "d"}) addItem(std::string("https://h/") + n + ".iso");
  makeView();
  clickRow(1);
  clickRow(2, Qt::ShiftModifier);
  // A plain QModelIndex is enough, as no row is added, removed or moved before it is compared.
  const QModelIndex current = table().currentIndex();
  const std::set<Uuid> selected = model->selection();
  const int pushes = table().selectionPushes();
  model->tick();  // prunes the selection: an equal set, written again
  pump();
  EXPECT_EQ(model->selection(), selected);
  EXPECT_EQ(table().currentIndex(), current);
  EXPECT_EQ(table().selectionPushes(), pushes);
  // The anchor stayed: shift-click from it still spans from row 1.
  clickRow(3, Qt::ShiftModifier);
  // From the anchor at row 1 to row 3 makes three rows. Had the tick moved the anchor to row 2,
  // only two would be selected.
  EXPECT_EQ(table().selectionModel()->selectedRows().size(), 3);
}

// The search for "other" hides the files about to be opened, so their rows can be selected only if
// the search is dropped first and the selection is applied once the rows exist.
TEST_F(DownloadTableTest, OpenedTorrentFilesSelectTheirRowsOnceTheyArrive) {
  startModel();
  auto other = addItem("https://h/other.iso");
  makeView();
  model->setSearch("other");
  model->setSelection({other->id()});
  pump();
  // Nothing writes these two files to the scratch folder; the paths alone are enough for the items
  // to be added. The second has its extension in capitals and is taken as well.
  ASSERT_TRUE(model->openTorrentFiles(
      {Url::fromFilePath(scratch / "x.torrent"), Url::fromFilePath(scratch / "y.TORRENT")}));
  pump();
  std::set<QString> rows;
  for (const QModelIndex& i : table().selectionModel()->selectedRows()) {
    rows.insert(i.data(DownloadListModel::IdRole).toString());
  }
  std::set<QString> added;
  for (const auto& item : manager->items()) {
    // Whatever is not the item from the start must have come from the two files. The rows and the
    // model's selection are both compared with this set, so other must also have lost its
    // selection.
    if (item != other) added.insert(QString::fromStdString(item->id().text()));
  }
  ASSERT_EQ(added.size(), 2u);
  std::set<QString> modelSel;
  for (const Uuid& id : model->selection()) modelSel.insert(QString::fromStdString(id.text()));
  EXPECT_EQ(modelSel, added);
  EXPECT_EQ(rows, added);
  EXPECT_EQ(rowCount(), 3);  // the search was cleared
}

TEST_F(DownloadTableTest, ASelectedDownloadLeavingTheFilterLeavesTheSelection) {
  startModel();
  auto running = addRunning("https://h/r.iso", "r.iso", 1000, 10, 50);
  makeView();
  model->setFilter(DownloadFilter::active());
  model->setSelection({running->id()});
  pump();
  ASSERT_EQ(rowCount(), 1);
  manager->pause(*running);
  // The status changes some time after pause() returns, so the test waits for it before checking
  // the filter.
  ASSERT_TRUE(waitUntil([&] { return running->status() == DownloadStatus::paused; }));
  pump();
  EXPECT_EQ(rowCount(), 0);
  // A selected item that is no longer shown would still be reached by commands that act on the
  // selection.
  EXPECT_TRUE(model->selection().empty());
}

TEST_F(DownloadTableTest, Keys) {
  startModel();
  manager->setMaxConcurrentDownloads(0);  // resumed downloads stay queued
  auto a = addItem("https://h/a.iso");
  makeView();
  table().setFocus();
  // Nothing selected: no removal, Space not consumed.
  key(&table(), Qt::Key_Delete);
  EXPECT_FALSE(model->removal());
  // Built and sent by hand because the test needs the accepted flag afterwards. An ignored key
  // event goes on to the parent widgets, so the table may take Space only when it has something to
  // act on.
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(&table(), &space);
  EXPECT_FALSE(space.isAccepted());

  model->setSelection({a->id()});
  pump();
  // Both keys only ask: they set a pending removal with the files kept, and the item stays in the
  // list.
  for (Qt::Key k : {Qt::Key_Delete, Qt::Key_Backspace}) {
    key(&table(), k);
    ASSERT_TRUE(model->removal());
    EXPECT_EQ(model->removal()->ids, std::set<Uuid>{a->id()});
    EXPECT_FALSE(model->removal()->deleteFiles);
    // Clears the request so that the second key has to set it again; a leftover from the first
    // would let it pass without doing anything.
    model->setRemoval(std::nullopt);
    pump();
  }
  QKeyEvent space2(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(&table(), &space2);
  EXPECT_TRUE(space2.isAccepted());
  EXPECT_EQ(a->status(), DownloadStatus::queued);  // paused → resumed
  manager->pause(*a);
  pump();
  // Return depends on the status: the item was paused again just above, so it is resumed and not
  // opened.
  key(&table(), Qt::Key_Return);  // a paused one resumes
  EXPECT_EQ(a->status(), DownloadStatus::queued);
}

TEST_F(DownloadTableTest, DoubleClickOpensACompletedDownload) {
  startModel();
  auto a = addItem("https://h/a.iso");
  a->setStatus(DownloadStatus::completed);
  auto file = scratch.write("dl/a.iso", "x");
  // The file is really written and set as the destination, as a completed download can be opened
  // only where its file is.
  a->setDestination(Url::fromFilePath(file));
  makeView();
  QRect r = table().visualRect(table().model()->index(0, 0));
  QTest::mouseDClick(table().viewport(), Qt::LeftButton, {}, r.center());
  pump();
  // workspace records what it is asked to open, so nothing is launched and exactly one call can be
  // checked.
  ASSERT_EQ(workspace.opened.size(), 1u);
  EXPECT_EQ(workspace.opened.front(), file);
}

TEST_F(DownloadTableTest, Cells) {
  startModel();
  auto queued = addItem("https://h/q.iso");
  auto unknown = addItem("https://h/u.bin");
  auto magnet = addRunning("magnet:?xt=urn:btih:abc&dn=show.mkv", "show.mkv", 1000, 500, 2048);
  auto http = addRunning("https://h/x.TORRENT", "x.torrent", 4000, 1000, 100);
  makeView();
  // Finds the row by id because the rows are sorted, so creation order says nothing about
  // position. Call it again after a change that may move rows; it gives -1 when the item is not
  // shown.
  auto row = [&](const ItemPtr& item) {
    for (int r = 0; r < rowCount(); ++r) {
      if (table().model()->index(r, 0).data(DownloadListModel::IdRole).toString() ==
          QString::fromStdString(item->id().text())) {
        return r;
      }
    }
    return -1;
  };
  EXPECT_EQ(cellText(row(queued), DownloadListModel::speed), "");
  EXPECT_EQ(cellText(row(queued), DownloadListModel::eta), "");
  EXPECT_EQ(cellText(row(queued), DownloadListModel::connections), "");
  // No size was set for this item. The Size cell says so in words, while Progress falls back to 0%
  // and does not divide by a missing total.
  EXPECT_EQ(cellText(row(unknown), DownloadListModel::size), "Unknown");
  EXPECT_EQ(cellText(row(unknown), DownloadListModel::progress), "0%");
  // A downloading torrent: tall, two speed lines, peers and seeds.
  magnet->setPeers(12);
  magnet->setSeeds(4);
  magnet->setUploadBytesPerSecond(1024);
  pump();
  const int m = row(magnet);
  // A running torrent shows an upload rate under the download rate, so its row is taller. Once
  // paused it has no second line and returns to 24 below.
  EXPECT_EQ(table().rowHeight(m), 38);
  EXPECT_EQ(table()
                .model()
                ->index(m, DownloadListModel::speed)
                .data(DownloadListModel::SecondLineRole)
                .toString(),
            "up 1.00 KB/s");
  EXPECT_EQ(cellText(m, DownloadListModel::connections), "12 peers · 4 seeds");
  EXPECT_EQ(cellText(m, DownloadListModel::progress), "50%");
  // The connection figures 3 and 8 come from addRunning(), as no line here sets them. The spoken
  // text gives connections even for a torrent, whose visible column shows peers and seeds instead.
  EXPECT_EQ(table().model()->index(m, DownloadListModel::progress).data(Qt::AccessibleTextRole),
            "50 percent, 3 of 8 connections active");
  EXPECT_EQ(table().model()->index(row(http), 0).data(DownloadListModel::SymbolRole).toString(),
            "point.3.connected.trianglepath.dotted");
  manager->pause(*magnet);
  ASSERT_TRUE(waitUntil([&] { return magnet->status() == DownloadStatus::paused; }));
  pump();
  // The row is looked up again, as pausing may have moved it under the current sort.
  EXPECT_EQ(table().rowHeight(row(magnet)), 24);
  EXPECT_EQ(cellText(row(magnet), DownloadListModel::connections), "");
  // Tooltips: the link as literal text, on one line.
  EXPECT_EQ(table().model()->index(row(queued), 0).data(Qt::ToolTipRole).toString(),
            plainToolTip("https://h/q.iso"));
}

// Counts read as English does for one; every other count keeps its text.
TEST_F(DownloadTableTest, CountTextsReadAsEnglishForOne) {
  startModel();
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = url("magnet:?xt=urn:btih:abc");
  r.status = DownloadStatus::downloading;
  // Everything has been received, so the spoken text expects 0 active connections in every case,
  // even though setConnections() is given the count itself.
  r.totalBytes = 100;
  r.receivedBytes = 100;
  // This item never joins the manager: it feeds only the cell and bar texts, while the downloads
  // counted in the status bar are the ones added in the loop.
  DownloadItem item(r);
  struct Case {
    int n;
    const char* swarm;
    const char* bar;
    const char* shortCounts;
  };
  // The counts have to rise from case to case, because the loop only ever adds downloads to reach
  // n and never removes one.
  const Case cases[] = {
      {0, "0 peers · 0 seeds", "100 percent, 0 of 0 connections active", "0 downloads"},
      {1, "1 peer · 1 seed", "100 percent, 0 of 1 connection active", "1 download"},
      {2, "2 peers · 2 seeds", "100 percent, 0 of 2 connections active", "2 downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    while (manager->items().size() < static_cast<size_t>(c.n)) addItem("https://h/x.iso");
    item.setPeers(c.n);
    item.setSeeds(c.n);
    item.setConnectionLimit(c.n);
    item.setConnections(c.n);
    EXPECT_EQ(Cells::connections(item), c.swarm);
    EXPECT_EQ(SegmentBar::accessibleValue(item), c.bar);
    EXPECT_EQ(StatusBarView::texts(*manager).shortCounts, c.shortCounts);
  }
}

TEST(FitColumnsTest, Table) {
  // Three columns: the first stretches and gives way first, the second next, the third never.
  const ColumnLayout layout{{{100, 150}, {50, 60}, {40, 40}}, {0, 1}, 0};
  const std::optional<int> none;
  struct Case {
    const char* what;
    // One entry per column; nullopt or a missing entry means the user has not sized it, so an
    // empty list leaves all three automatic.
    std::vector<std::optional<int>> user;
    int available;
    std::vector<int> widths;
  };
  // At 195 the ideals are 55 too wide: the first column gives 50 down to its minimum, the second
  // the other 5. A user width of 10 is raised to 50, which leaves 10 spare for the stretch column,
  // hence 160. With 170 set on the first column, the second can give only 10, so the result is 260
  // for 250 available and the table scrolls.
  const Case cases[] = {
      {"ideal widths that fit exactly", {}, 250, {150, 60, 40}},
      {"spare width goes to the stretch column", {}, 300, {200, 60, 40}},
      {"the first in order gives way first", {}, 220, {120, 60, 40}},
      {"then the next", {}, 195, {100, 55, 40}},
      {"below the sum of the minimums: the minimums, and a scroll", {}, 100, {100, 50, 40}},
      {"a user width is kept and the others make room", {none, 90}, 250, {120, 90, 40}},
      {"a user width never goes below its minimum", {none, 10}, 250, {160, 50, 40}},
      {"a user-sized stretch column takes no spare", {120}, 400, {120, 60, 40}},
      {"nor gives way", {170}, 250, {170, 50, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fitColumns(layout, c.user, c.available), c.widths);
  }
}

// A long list with long names, as the window shows it at its default size and others.
class TableWidthTest : public DownloadTableTest {
 protected:
  void fill() {
    startModel();
    for (int i = 0; i < 40; ++i) {
      auto item = addItem("https://downloads.example.org/releases/2026/conference-recording-day-" +
                          std::to_string(i) + "-keynote-and-panel-discussion-1080p.mp4");
      item->setTotalBytes(1073731297);  // 1023.99 MB
    }
    // 3,000,000,000 bytes left at 3,579,139 per second is about 838 seconds, or 13 minutes 58.
    // This is the only running item, so it is the only row with an ETA, which a test below uses to
    // find it.
    addRunning("https://h/debian-12.4.0-amd64-DVD-1.iso", "debian-12.4.0-amd64-DVD-1.iso",
               4000000000, 1000000000, 3579139);  // 13m58s left
  }
  // A snapshot of the header after layout. The left edges are positions within the full header, so
  // sideways scrolling does not shift them; scroll is the largest scroll value, 0 when everything
  // fits.
  struct Columns {
    int viewport, length, scroll;
    std::vector<int> left, width;
  };
  Columns columns() {
    QHeaderView* h = table().horizontalHeader();
    Columns c{
        table().viewport()->width(), h->length(), table().horizontalScrollBar()->maximum(), {}, {}};
    for (int i = 0; i < DownloadListModel::columnCount_; ++i) {
      c.left.push_back(h->sectionPosition(i));
      c.width.push_back(h->sectionSize(i));
    }
    return c;
  }
  // The narrowest the table can be without scrolling sideways.
  static int sumOfMinimums(const ColumnLayout& layout) {
    int sum = 0;
    for (const ColumnWidth& s : layout.widths) sum += s.minimum;
    return sum;
  }
};

TEST_F(TableWidthTest, ColumnsFitTheViewportAtEveryWidth) {
  fill();
  makeView();
  showInspector();
  const ColumnLayout& layout = table().fittingHeader().columnLayout();
  struct Case {
    int windowWidth;
    bool inspector;
  };
  for (const Case& k : {Case{1100, false}, Case{1100, true}, Case{1400, true}, Case{1600, false},
                        Case{820, false}}) {
    SCOPED_TRACE(testing::Message()
                 << k.windowWidth << (k.inspector ? " with" : " without") << " the inspector");
    defaults.setBool("showInspector", k.inspector);
    view->resize(k.windowWidth, 680);
    // The new size and the inspector take effect through events, so measuring before this would
    // read the previous case's columns.
    pump();
    const Columns c = columns();
    ASSERT_GT(c.viewport, 0);
    // The minimums follow the font, so whether a given window is wide enough differs between
    // machines. The test works out which case it has and checks the matching rule.
    if (sumOfMinimums(layout) <= c.viewport) {
      // Every column inside the viewport, no sideways scroll, and no gap after "Added".
      EXPECT_LE(c.left[DownloadListModel::status] + c.width[DownloadListModel::status], c.viewport);
      // Equal, not merely smaller: a shorter header would leave an empty strip at the right edge.
      EXPECT_EQ(c.length, c.viewport);
      EXPECT_EQ(c.scroll, 0);
      for (size_t i = 0; i < layout.widths.size(); ++i)
        EXPECT_GE(c.width[i], layout.widths[i].minimum);
    } else {
      // Every column at its minimum: the table scrolls as little as it can.
      for (size_t i = 0; i < layout.widths.size(); ++i)
        EXPECT_EQ(c.width[i], layout.widths[i].minimum);
      EXPECT_GT(c.scroll, 0);
    }
  }
  // At the default size the name gives way first: the figures keep their ideal widths.
  defaults.setBool("showInspector", false);
  view->resize(1100, 680);
  pump();
  const Columns c = columns();
  // Size and Speed still have their ideal widths here, so the whole shortage has been taken from
  // Name.
  EXPECT_EQ(c.width[DownloadListModel::name], 160);
  EXPECT_EQ(c.width[DownloadListModel::size], layout.widths[DownloadListModel::size].ideal);
  EXPECT_EQ(c.width[DownloadListModel::speed], layout.widths[DownloadListModel::speed].ideal);
}

TEST_F(TableWidthTest, AColumnTheUserWidenedKeepsItsWidth) {
  fill();
  makeView();
  // Wide enough for Name to be at least 40 px above its minimum, or it could not make all the room
  // for the drag.
  view->resize(1400, 680);
  pump();
  QHeaderView* h = table().horizontalHeader();
  const int size = DownloadListModel::size, name = DownloadListModel::name;
  const int before = h->sectionSize(size);
  const int nameBefore = h->sectionSize(name);
  // A drag of the Size column's right edge, 40 px to the right.
  const int edge = h->sectionViewportPosition(size) + h->sectionSize(size) - 1;
  // The press is on the last pixel inside the section, which Qt treats as the resize handle;
  // further inside it would be a click that sorts.
  const QPoint from(edge, h->height() / 2), to(edge + 40, h->height() / 2);
  // Sends mouse events straight to the header's viewport. button is the one that changed and held
  // the ones still down, so a move has no button but Left held, and a release has Left with
  // nothing held.
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, at, h->viewport()->mapToGlobal(at), button, held, {});
    QApplication::sendEvent(h->viewport(), &e);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
  pump();
  EXPECT_EQ(h->sectionSize(size), before + 40);
  EXPECT_TRUE(table().fittingHeader().isUserSized(size));
  EXPECT_EQ(h->sectionSize(name), nameBefore - 40);  // the name made room
  // One column grew by as much as the other shrank, so the header still ends at the viewport's
  // edge.
  EXPECT_EQ(h->length(), table().viewport()->width());
  // Narrower and wider again: Size stays as the user left it, the name gives and takes.
  for (int w : {1100, 1600}) {
    view->resize(w, 680);
    pump();
    EXPECT_EQ(h->sectionSize(size), before + 40) << w;
  }
  EXPECT_EQ(h->length(), table().viewport()->width());
  // A drag below a column's minimum stops at the minimum.
  const int speed = DownloadListModel::speed;
  const int speedEdge = h->sectionViewportPosition(speed) + h->sectionSize(speed) - 1;
  send(QEvent::MouseButtonPress, {speedEdge, from.y()}, Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, {speedEdge - 80, from.y()}, Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, {speedEdge - 80, from.y()}, Qt::LeftButton, Qt::NoButton);
  pump();
  // The drag goes 80 px to the left, further than Speed can shrink, so the section ends exactly at
  // its minimum.
  EXPECT_EQ(h->sectionSize(speed), table().fittingHeader().columnLayout().widths[speed].minimum);
}

TEST_F(TableWidthTest, TheLongestFiguresFitTheirColumnsEvenAtTheirMinimums) {
  fill();
  makeView();
  int row = -1;
  for (int r = 0; r < rowCount(); ++r) {
    // Only the running download has an ETA text, so this leaves its row in row, or -1 if none has
    // one, which the assertion below catches.
    if (!cellText(r, DownloadListModel::eta).isEmpty()) row = r;
  }
  ASSERT_GE(row, 0);
  EXPECT_EQ(cellText(row, DownloadListModel::eta), "13m58s");
  QStringList etas, sizes{"Unknown"}, speeds;
  // Mostly values just below a step, where the text is longest: 59 s before a minute, 3,599 s
  // before an hour, 359,999 s before 100 hours and 3,599,999 s before 1,000.
  for (double seconds : {59.0, 838.0, 3599.0, 36000.0, 359999.0, 3599999.0})
    etas << QString::fromStdString(ByteFormat::duration(seconds));
  // The shift is done on int64_t because 1 << 50 does not fit an int. With one subtracted, the
  // last value sits just below the next unit.
  for (int64_t bytes : {int64_t{1023}, int64_t{1073731297}, int64_t{1} << 50})
    sizes << QString::fromStdString(ByteFormat::size(bytes - 1));
  for (double rate : {1023.0, 1048575.0, 1073741823.0})
    speeds << QString::fromStdString(ByteFormat::rate(rate));
  // Reads the table's font on each call, so after the font change both the needed text width and
  // the column width belong to the new size.
  auto fits = [&](int column, const QStringList& texts) {
    for (const QString& text : texts) {
      EXPECT_LE(DownloadRowDelegate::textColumnWidth(table().font(), {text}),
                table().columnWidth(column))
          << text.toStdString();
    }
  };
  // With the inspector open every column is at its minimum.
  showInspector();
  for (int pixels : {13, 20}) {  // the columns follow the font
    QFont f = table().font();
    f.setPixelSize(pixels);
    table().setFont(f);
    pump();
    SCOPED_TRACE(pixels);
    fits(DownloadListModel::eta, etas);
    fits(DownloadListModel::size, sizes);
    fits(DownloadListModel::speed, speeds);
  }
}

// These texts are computed from an item alone, so neither a model nor a view is started.
TEST(CellTexts, Table) {
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = *Url::parse("https://h/a.iso");
  r.connections = 16;
  r.status = DownloadStatus::probing;
  DownloadItem probing(r);
  probing.setConnectionLimit(16);
  EXPECT_EQ(Cells::speed(probing), "0.00 B/s");
  // A download still probing has no rate to divide by, so its ETA is a dash text, while speed and
  // connections already show zeros.
  EXPECT_EQ(Cells::eta(probing), "--");
  EXPECT_EQ(Cells::connections(probing), "0/16");
  probing.setStatus(DownloadStatus::downloading);
  probing.setTotalBytes(1000);
  probing.setReceivedBytes(250);
  probing.setBytesPerSecond(10);
  // (1000 - 250) / 10 = 75 seconds, which reads 1m15s.
  EXPECT_EQ(Cells::eta(probing), "1m15s");
  // 12.5 tells the rounding rules apart: half up would give 13. 13.5 gives 14 under either rule,
  // and a fraction above 1 is capped at 100%.
  EXPECT_EQ(Cells::percent(0.125), "12%");  // halves to even
  EXPECT_EQ(Cells::percent(0.135), "14%");
  EXPECT_EQ(Cells::percent(1.5), "100%");
  // The largest unit that fits is used, from its first second on, and a count of one takes the
  // singular.
  EXPECT_EQ(Cells::relativeTime(59), "59 seconds");
  EXPECT_EQ(Cells::relativeTime(60), "1 minute");
  EXPECT_EQ(Cells::relativeTime(7200), "2 hours");
  EXPECT_EQ(Cells::relativeTime(86400), "1 day");
}

TEST_F(DownloadTableTest, ContextMenu) {
  startModel();
  manager->setMaxConcurrentDownloads(0);  // resumed downloads stay queued
  auto paused = addItem("https://h/p.iso");
  auto completed = addItem("https://h/c.iso");
  completed->setStatus(DownloadStatus::completed);
  auto file = scratch.write("dl/c.iso", "x");
  completed->setDestination(Url::fromFilePath(file));
  auto failed = addItem("https://h/f.iso");
  failed->setStatus(DownloadStatus::failed);
  makeView();
  // The unique_ptr owns the menu although the view is its parent; deleting a QObject takes it off
  // its parent, so it is not deleted twice.
  auto menuFor = [&](std::set<Uuid> ids) {
    return std::unique_ptr<QMenu>(buildDownloadContextMenu(*commands, ids, view.get()));
  };
  // No ids, or only ids that are not in the list, give no menu at all instead of one with
  // everything disabled.
  EXPECT_FALSE(menuFor({}));
  EXPECT_FALSE(menuFor({Uuid::random()}));
  {
    auto menu = menuFor({paused->id(), completed->id()});
    ASSERT_TRUE(menu);
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts, (QStringList{"Resume", "Pause", "Retry", "-", "Reveal in File Manager", "Open",
                                  "-", "Copy Link", "Copy File Path", "-", "Remove",
                                  "Remove and Delete Files..."}));
    // With a mixed selection an entry is enabled when at least one of the items can take it:
    // Resume for the paused one, Open and Copy File Path for the completed one. Nothing here is
    // running or failed, so Pause and Retry are off.
    EXPECT_TRUE(action(menu.get(), "Resume")->isEnabled());
    EXPECT_FALSE(action(menu.get(), "Pause")->isEnabled());
    EXPECT_FALSE(action(menu.get(), "Retry")->isEnabled());
    EXPECT_TRUE(action(menu.get(), "Open")->isEnabled());
    EXPECT_TRUE(action(menu.get(), "Copy File Path")->isEnabled());
    action(menu.get(), "Copy File Path")->trigger();
    EXPECT_EQ(pasteboard.content, file.string());
    action(menu.get(), "Resume")->trigger();
    // Resume touches only the item it applies to; the completed one in the same selection keeps
    // its status.
    EXPECT_EQ(paused->status(), DownloadStatus::queued);
    EXPECT_EQ(completed->status(), DownloadStatus::completed);
  }
  {
    // Copy Link in list order whatever the sort; no trailing line feed.
    clickHeader(DownloadListModel::name);
    // Descending by name the table shows p, f, c, while the list holds p, c, f, so the text copied
    // below tells the two orders apart.
    clickHeader(DownloadListModel::name);
    auto menu = menuFor({paused->id(), completed->id(), failed->id()});
    action(menu.get(), "Copy Link")->trigger();
    EXPECT_EQ(pasteboard.content, "https://h/p.iso\nhttps://h/c.iso\nhttps://h/f.iso");
    // A removal in progress disables Resume and Retry.
    model->requestRemoval({failed->id()}, false);
    pump();
  }
  {
    // The open error text for a file moved away.
    std::filesystem::remove(file);
    // The item still counts as completed although its file has just been deleted, so Open stays
    // available and the failure shows only when it is triggered.
    auto menu = menuFor({completed->id()});
    action(menu.get(), "Open")->trigger();
    pump();
    ASSERT_TRUE(model->errorMessage());
    EXPECT_EQ(*model->errorMessage(),
              "Could not open c.iso. The file may have been moved or removed.");
  }
  {
    // A download removed while its menu is open is never touched.
    auto menu = menuFor({failed->id()});
    // The menu already exists at this point and holds an id that no longer leads to a download.
    // The test's own pointer keeps the item alive, so its unchanged status can be read afterwards.
    manager->remove(*failed, false);
    pump();
    action(menu.get(), "Retry")->trigger();
    action(menu.get(), "Copy Link")->trigger();
    EXPECT_EQ(failed->status(), DownloadStatus::failed);
  }
}

TEST_F(DownloadTableTest, RightClickIds) {
  startModel();
  auto a = addItem("https://h/a.iso");
  auto b = addItem("https://h/b.iso");
  auto c = addItem("https://h/c.iso");
  makeView();
  model->setSelection({a->id(), b->id()});
  pump();
  auto center = [&](int row) {
    return table().visualRect(table().model()->index(row, 0)).center();
  };
  // Rows are looked up by name, since the default sort puts the newest on top.
  int rowA = -1, rowC = -1;
  for (int r = 0; r < 3; ++r) {
    if (nameAt(r) == "a.iso") rowA = r;
    if (nameAt(r) == "c.iso") rowC = r;
  }
  // On a selected row the menu acts on the whole selection, on another row only on that row, and
  // on the empty space below the rows on nothing.
  EXPECT_EQ(table().idsAt(center(rowA)), (std::set<Uuid>{a->id(), b->id()}));
  EXPECT_EQ(table().idsAt(center(rowC)), std::set<Uuid>{c->id()});
  EXPECT_TRUE(table().idsAt(QPoint(10, table().viewport()->height() - 5)).empty());
  // A right press leaves the selection alone.
  QTest::mousePress(table().viewport(), Qt::RightButton, {}, center(rowC));
  pump();
  // The right press on c, which is not selected, must not replace the selection as Qt's default
  // mouse handling would.
  EXPECT_EQ(model->selection(), (std::set<Uuid>{a->id(), b->id()}));
  QTest::mouseRelease(table().viewport(), Qt::RightButton, {}, center(rowC));
}

TEST_F(DownloadTableTest, FieldChangesGiveOneLayoutChangePerPulse) {
  startModel();
  std::vector<ItemPtr> items;
  for (int i = 0; i < 500; ++i) {
    items.push_back(addItem("https://h/f" + std::to_string(i) + ".iso"));
  }
  makeView();
  // Speed-sorted; 100 of them change as running transfers would.
  clickHeader(DownloadListModel::speed);
  // Every fifth item, from 0 to 495, so the changing rows are spread over the whole list.
  for (int i = 0; i < 100; ++i)
    items[static_cast<size_t>(i * 5)]->setStatus(DownloadStatus::downloading);
  // Delivers the changes of sort and status now, so they are not counted in the first round.
  pump();
  QSignalSpy layouts(&table().proxy(), &QAbstractItemModel::layoutChanged);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 100; ++i) {
      // Each round shifts every rate by 13 steps modulo 97, so some wrap around and the order
      // really changes: item 0 goes from 0 to 13,000, while the item at i = 13 drops from 91,000
      // to 7,000.
      items[static_cast<size_t>(i * 5)]->setBytesPerSecond(1000.0 * ((i * 7 + round * 13) % 97));
    }
    layouts.clear();
    // The bridge goes first, so the collected field changes are there when the pulse is flushed;
    // neither waits for its own timing, which keeps the count exact.
    bridge->flushNow();
    pulse->flushNow();
    // One hundred changed rates may cost a single re-sort. None is fine too, if the order happens
    // to stay the same.
    EXPECT_LE(layouts.count(), 1) << round;
  }
}

TEST_F(DownloadTableTest, IdleRowsGetNoPaintsAndTheClockRunsOnlyForVisibleActiveRows) {
  startModel();
  addItem("https://h/a.iso");
  makeView();
  EXPECT_FALSE(frames.isRunning());
  const int paints = table().rowDelegate().paints();
  for (int i = 0; i < 5; ++i) {
    // Frames are stepped by hand and events processed after each, so a repaint requested by a
    // frame would show in the count.
    frames.frame();
    QApplication::processEvents();
  }
  EXPECT_EQ(table().rowDelegate().paints(), paints);
  auto running = addRunning("https://h/r.iso", "r.iso", 1000, 10, 50);
  pump();
  EXPECT_TRUE(frames.isRunning());
  motion.setReduceMotion(true);
  // Checked without a pump: the clock has to react to the motion setting at once, in both
  // directions.
  EXPECT_FALSE(frames.isRunning());
  motion.setReduceMotion(false);
  EXPECT_TRUE(frames.isRunning());
  manager->pause(*running);
  ASSERT_TRUE(waitUntil([&] { return running->status() == DownloadStatus::paused; }));
  pump();
  // With the only active row paused, nothing is left to animate and the clock must stop by itself.
  EXPECT_FALSE(frames.isRunning());
}

}  // namespace
}  // namespace zelto::test
