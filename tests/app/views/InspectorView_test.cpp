// The inspector on the real model: which download it shows and for how long, the source line,
// the sections a torrent or an HTTP download gets, the figures, details, connections and
// segments, the action bar and the swarm.
#include "views/InspectorView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <limits>

#include "UiDialogFixture.hpp"
#include "UiFixture.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/AnimationClock.hpp"
#include "components/EmptyState.hpp"
#include "components/Icons.hpp"
#include "components/Stepper.hpp"
#include "components/Theme.hpp"
#include "components/WrapText.hpp"
#include "manager/ManagerState.hpp"
#include "manager/StateFile.hpp"
#include "views/DownloadListModel.hpp"
#include "views/InspectorTexts.hpp"
#include "views/ThroughputChart.hpp"

#include <QAreaSeries>
#include <QChartView>
#include <QLineSeries>
#include <QValueAxis>

// Lives in the global namespace because GoogleTest finds PrintTo by argument-dependent lookup and
// QString is declared there. It makes a failed comparison print the quoted text rather than
// GoogleTest's generic dump of the value.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace zelto::test {
namespace {

using namespace InspectorTexts;

// Has no tr parameter, so it names no tracker; dn supplies a display name. Tests use it wherever
// any torrent will do.
const std::string magnet =
    "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=movie.mkv";

// Builds the pane by itself on the facade, without a main window. Tests change items or the model
// directly, call settle() so the pane catches up, then read the widgets back.
class InspectorTest : public UiDialogFixture {
 protected:
  // The order matters: the base creates the facade, the pulse is built on the facade, and the view
  // is built on both. The width of 300 lies within the 280 to 440 that the pane is expected to
  // accept.
  void SetUp() override {
    UiDialogFixture::SetUp();
    pulse = std::make_unique<RefreshPulse>(*facade);
    view = std::make_unique<InspectorView>(*facade, *pulse, frames, motion);
    view->resize(300, 900);
    view->show();
  }
  // Reverse of SetUp: the view goes before the pulse it was given, and both go before the base
  // takes down the facade.
  void TearDown() override {
    view.reset();
    pulse.reset();
    UiDialogFixture::TearDown();
  }
  // Call this after every change and before reading a widget. The first pump handles events
  // already waiting, flushNow delivers the refresh without waiting for its turn, and the second
  // pump handles whatever that refresh posted, such as layout or deferred deletion.
  void settle() {
    pump();
    pulse->flushNow();
    pump();
  }
  // Replaces the whole selection rather than adding to it, then settles, so the pane can be read
  // as soon as this returns.
  void select(std::set<Uuid> ids) {
    model->setSelection(std::move(ids));
    settle();
  }
  // Null while the placeholder is up. Fetch it again after selecting another download, since that
  // destroys the old inspector and any pointer into it dangles.
  DownloadInspector* shown() { return view->inspector(); }
  // Keeps display order, so one comparison checks both the texts and their sequence.
  std::vector<std::pair<QString, QString>> rows(StatGrid* g) {
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < g->rowCount(); ++i)
      out.emplace_back(g->label(i)->text(), g->value(i)->text());
    return out;
  }
  QString statValue(const QString& label) {
    for (auto& [l, v] : rows(shown()->statistics())) {
      if (l == label) return v;
    }
    return QStringLiteral("<none>");
  }

  // This and the clock are declared before the view, so they outlive it: members are destroyed in
  // reverse order of declaration.
  MotionPreference motion;
  // Time stands still at 0.0, so nothing driven by this clock depends on how fast the test runs.
  AnimationClock frames{[] { return 0.0; }};
  std::unique_ptr<RefreshPulse> pulse;
  std::unique_ptr<InspectorView> view;
};

TEST_F(InspectorTest, WhatThePaneShows) {
  auto a = addItem("https://h.test/a.iso", false);
  auto b = addItem("https://h.test/b.iso", false);
  settle();
  // Two downloads are listed but none is selected: being in the list is not enough to open an
  // inspector.
  EXPECT_EQ(view->currentWidget(), view->placeholder());
  EXPECT_EQ(view->placeholder()->titleLabel()->text(), "No Selection");
  select({a->id(), b->id()});
  EXPECT_EQ(view->placeholder()->titleLabel()->text(), "Multiple Downloads");
  EXPECT_EQ(view->placeholder()->descriptionLabel()->text(),
            "Select one download to inspect its progress and connections.");

  // An id no longer listed is ignored.
  select({a->id(), Uuid::random()});
  // One of the two ids matches nothing, so this counts as a single selection and not as "Multiple
  // Downloads".
  ASSERT_NE(shown(), nullptr);
  EXPECT_EQ(shown()->item(), a);

  // The same download keeps its inspector and where it was scrolled; another starts anew.
  QPointer<DownloadInspector> first(shown());
  first->scrollArea()->verticalScrollBar()->setValue(120);
  // Read back rather than assumed to be 120, because a scroll bar clamps the value to its range.
  int scrolled = first->scrollArea()->verticalScrollBar()->value();
  a->setReceivedBytes(10);
  // Data has changed and the same id is selected again; neither may rebuild the inspector, or the
  // reader would lose their place.
  select({a->id()});
  EXPECT_EQ(shown(), first.data());
  EXPECT_EQ(first->scrollArea()->verticalScrollBar()->value(), scrolled);
  select({b->id()});
  // QPointer clears itself when its object is destroyed, so this proves the old inspector was
  // deleted and not merely hidden.
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(shown()->scrollArea()->verticalScrollBar()->value(), 0);

  // The shown download removed: the placeholder, and nothing reads freed memory.
  manager->remove(*b, false);
  // Gives up the test's own reference, so the item is not kept alive from here and a stale read by
  // the pane could show up.
  b.reset();
  settle();
  EXPECT_EQ(view->currentWidget(), view->placeholder());
  EXPECT_EQ(shown(), nullptr);
  EXPECT_GE(view->minimumWidth(), 280);
  EXPECT_LE(view->maximumWidth(), 440);
}

// For a link with a host, the host without its port is expected. For a magnet it is the host of
// the first tracker that has one, and "BitTorrent" stands in when there is none or when the link
// points to a .torrent file.
TEST(InspectorTexts, SourceHost) {
  struct Case {
    std::string url;
    QString host;
  };
  const std::vector<Case> cases = {
      {"https://files.example.org:8443/a/b.iso?x=1", "files.example.org"},
      {"magnet:?xt=urn:btih:00&tr=&tr=udp%3A%2F%2Ftracker.example.net%3A1337%2Fannounce",
       "tracker.example.net"},
      {"magnet:?xt=urn:btih:00&tr=nohost&tr=http://t2.example/announce", "t2.example"},
      {"magnet:?xt=urn:btih:00", "BitTorrent"},
      {"MAGNET:?xt=urn:btih:00&tr=http://t.example/a", "t.example"},
      {"https://h.test/file.torrent", "BitTorrent"},
      {"file:///tmp/a.torrent", "BitTorrent"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each URL in the table has to be one that
    // Url::parse accepts.
    EXPECT_EQ(sourceHost(*Url::parse(c.url)), c.host) << c.url;
  }
}

// The two kinds of download get different sections: a torrent has the swarm and a note but neither
// progress nor connections, and its grid has 12 rows against 10 for HTTP.
TEST_F(InspectorTest, CompositionAndProgress) {
  auto torrent = addItem(magnet, false);
  select({torrent->id()});
  EXPECT_NE(shown()->swarmSection(), nullptr);
  EXPECT_NE(shown()->torrentNote(), nullptr);
  EXPECT_EQ(shown()->progressSection(), nullptr);
  EXPECT_EQ(shown()->connectionsSection(), nullptr);
  EXPECT_EQ(shown()->symbolLabel()->property(Icons::symbolProperty).toString(),
            "point.3.connected.trianglepath.dotted");
  EXPECT_EQ(shown()->statistics()->rowCount(), 12);

  // The markup in the name must appear as plain characters. The slash in "</b>" also divides the
  // URL's path, so the expected name is taken from filename() instead of being spelled out here.
  auto http = addItem("https://h.test/<b>x</b>.zip", false);
  http->setTotalBytes(10000);
  http->setReceivedBytes(4237);
  select({http->id()});
  // 4237 of 10000 is 42.37 percent, rounded to one decimal.
  EXPECT_EQ(shown()->percentLabel()->text(), "42.4%");
  EXPECT_EQ(shown()->statistics()->rowCount(), 10);
  EXPECT_EQ(shown()->symbolLabel()->property(Icons::symbolProperty).toString(), "archivebox");
  EXPECT_EQ(shown()->hostText()->text(), "h.test");
  EXPECT_EQ(shown()->nameText()->text(), QString::fromStdString(http->filename()));
  http->setReceivedBytes(5000);
  settle();
  EXPECT_EQ(shown()->percentLabel()->text(), "50.0%");
  // The received bytes stay at 5000 of 10000, so the 100.0% expected next comes from the status
  // and not from the byte counts.
  http->setStatus(DownloadStatus::completed);
  settle();
  EXPECT_EQ(shown()->percentLabel()->text(), "100.0%");
}

TEST_F(InspectorTest, Statistics) {
  auto http = addItem("https://h.test/a.iso", false);
  select({http->id()});
  // Exact labels in display order for an HTTP download; adding, removing or moving a row has to be
  // reflected here.
  const std::vector<QString> labels = {"Downloaded", "Size",     "Progress",    "Speed",
                                       "Average",    "ETA",      "Connections", "Segments",
                                       "Added",      "Completed"};
  auto r = rows(shown()->statistics());
  ASSERT_EQ(r.size(), labels.size());
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(r[i].first, labels[i]);
  // No total has been set, so the size is unknown and the progress reads 0.0% instead of dividing
  // by a missing total.
  EXPECT_EQ(statValue("Size"), "Unknown");
  EXPECT_EQ(statValue("Progress"), "0.0%");
  EXPECT_EQ(statValue("Speed"), "--");
  // Connections in use over connections allowed; 16 is what a new item gets here.
  EXPECT_EQ(statValue("Connections"), "0/16");
  EXPECT_EQ(statValue("Segments"), "0");
  EXPECT_EQ(statValue("Completed"), "--");
  // Values can be selected, labels cannot.
  EXPECT_TRUE(shown()->statistics()->value(0)->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(shown()->statistics()->label(0)->textInteractionFlags() & Qt::TextSelectableByMouse);

  struct Ratio {
    int64_t received, uploaded;
    QString text;
  };
  auto torrent = addItem(magnet, false);
  select({torrent->id()});
  // Uploaded over received: 100 / 200 gives 0.50 and 300 / 200 gives 1.50. With nothing received
  // yet the ratio is shown as 0.00 rather than dividing by zero.
  for (auto c : {Ratio{0, 500, "0.00"}, Ratio{200, 100, "0.50"}, Ratio{200, 300, "1.50"}}) {
    torrent->setReceivedBytes(c.received);
    torrent->setUploadedBytes(c.uploaded);
    settle();
    EXPECT_EQ(statValue("Ratio"), c.text);
  }
}

// Loads a finished download from a state file written by the test, so the dates make the whole
// trip from disk to the pane.
TEST_F(InspectorTest, CompletedDateFromTheStateFile) {
  // 2026-12-18 21:41 UTC, in seconds since 2001 as the state file keeps it.
  const Date completed{1797630060.0 - Date::referenceToUnixEpoch};
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = url("https://h.test/done.iso");
  r.directory = dlUrl();
  r.connections = 16;
  r.filename = "done.iso";
  r.status = DownloadStatus::completed;
  // One hour before completion, so the two rows must read 8:41 PM and 9:41 PM and swapped fields
  // would be noticed.
  r.addedAt = Date{completed.sinceReferenceDate - 3600};
  r.completedAt = completed;
  // The view and the pulse are tied to the present facade, so they go before restart and are built
  // again afterwards on the facade it leaves in place.
  view.reset();
  pulse.reset();
  restart([&] {
    ManagerState state;
    state.defaultDirectory = dlUrl();
    state.items = {r};
    // A failed ASSERT inside the lambda returns from the lambda alone; the later check on shown()
    // is what ends the test body.
    ASSERT_EQ(StateFile::write(stateFile(), state), std::nullopt);
  });
  pulse = std::make_unique<RefreshPulse>(*facade);
  view = std::make_unique<InspectorView>(*facade, *pulse, frames, motion);
  select({r.id});
  ASSERT_NE(shown(), nullptr);
  EXPECT_EQ(statValue("Completed"), "Dec 18, 2026, 9:41 PM");
  EXPECT_EQ(statValue("Added"), "Dec 18, 2026, 8:41 PM");
}

TEST_F(InspectorTest, Details) {
  auto item = manager->add({.url = url("https://h.test/a.iso"),
                            .mirrors = {url("https://m1.test/a.iso"), url("https://m2.test/a.iso")},
                            .directory = dlUrl(),
                            .sha256 = std::string("ABCdef"),
                            .startImmediately = false});
  select({item->id()});
  // Mirrors are numbered from 1 in the order they were given, and the primary URL is not among
  // them.
  auto lines = shown()->mirrorLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]->text(), "1. https://m1.test/a.iso");
  EXPECT_EQ(lines[1]->text(), "2. https://m2.test/a.iso");
  // The checksum keeps the letter case it was entered with.
  EXPECT_EQ(shown()->checksumText()->text(), "ABCdef");
  EXPECT_EQ(shown()->destinationText()->text(), QString::fromStdString(dl().string()));
  // Until a destination is known the line shows the chosen directory; from here on it shows the
  // file itself.
  item->setDestination(Url::fromFilePath(dl() / "a.iso"));
  settle();
  EXPECT_EQ(shown()->destinationText()->text(), QString::fromStdString((dl() / "a.iso").string()));

  QTest::mouseClick(shown()->copyButton(), Qt::LeftButton);
  EXPECT_EQ(pasteboard.content, std::optional<std::string>("https://h.test/a.iso"));
  QTest::mouseClick(shown()->revealDestinationButton(), Qt::LeftButton);
  ASSERT_EQ(workspace.revealed.size(), 1u);

  // The failure box, for a failed download with an error text (an empty one too).
  struct Case {
    DownloadStatus status;
    std::optional<std::string> error;
    bool shown;
  };
  // The box needs both the failed status and an error value. An empty string still counts as a
  // value, while "old" left on a paused item must not show.
  for (auto c :
       {Case{DownloadStatus::failed, "HTTP 404 <b>", true}, Case{DownloadStatus::failed, "", true},
        Case{DownloadStatus::failed, std::nullopt, false},
        Case{DownloadStatus::paused, "old", false}}) {
    item->setStatus(c.status);
    item->setErrorMessage(c.error);
    settle();
    // isVisibleTo asks about visibility relative to the inspector, so the answer does not depend
    // on whether the window itself is on screen.
    EXPECT_EQ(shown()->failureBox()->isVisibleTo(shown()), c.shown);
    if (c.shown) {
      // The dereference relies on the table: each case with shown set also has an error.
      EXPECT_EQ(shown()->failureText()->text().toStdString(), *c.error);
    }
  }

  // A long URL wraps inside the pane.
  auto longOne = addItem("https://h.test/" + std::string(300, 'x'), false);
  // 300 identical letters offer no natural break, so fitting the pane takes breaking inside a
  // word. More than two font heights then shows that the text really wrapped and was not clipped.
  select({longOne->id()});
  EXPECT_LE(shown()->sourceText()->width(), 300);
  EXPECT_GT(shown()->sourceText()->heightForWidth(shown()->sourceText()->width()),
            shown()->sourceText()->fontMetrics().height() * 2);
}

// The inspector as the window shows it: at the default size, the pane open, a long list.
class InspectorInTheWindow : public UiFixture {
 protected:
  // Pumps events without flushing a pulse by hand, as this fixture has none of its own. The result
  // can be null, so callers assert it before use.
  DownloadInspector* open(const ItemPtr& item) {
    model->setSelection({item->id()});
    pump();
    return inspector->inspector();
  }
  // The downloads are added before the view is made, so the window starts with its long list
  // already in the model.
  void SetUp() override {
    startModel();
    for (int i = 0; i < 30; ++i) addItem("https://h/file-" + std::to_string(i) + ".zip");
    makeView();
    inspector = &showInspector();
  }
  // Not owned: it points at the pane that showInspector() returns by reference.
  InspectorView* inspector = nullptr;
};

// One run of 64 characters without a space or punctuation mark, so a line can break only inside
// it.
const std::string hex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string longHost =
    "my-company-release-artifacts-bucket.s3.dualstack.eu-central-1.amazonaws.com";

// Every case is marked failed below, so the failure box, whose message repeats the link, takes
// part in the layout each time. One text that refuses to shrink would widen the whole column and
// push its right side out of view.
TEST_F(InspectorInTheWindow, EveryTextWrapsWithinThePane) {
  struct Case {
    const char* what;
    std::string link;
    std::vector<std::string> mirrors;
    std::optional<std::string> sha256;
  };
  const Case cases[] = {
      {"a 64-hex checksum", "https://h/build.tar.gz", {}, hex64},
      {"a long host", "https://" + longHost + "/builds/2026/app.tar.gz", {}, std::nullopt},
      {"a mirror with a long unbroken segment",
       "https://h/app.tar.gz",
       {"https://mirror.example.net/" + std::string(120, 'a') + "/app.tar.gz"},
       std::nullopt},
      {"all of them, failed",
       "https://" + longHost + "/builds/2026/app.tar.gz",
       {"https://mirror.example.net/" + std::string(120, 'a') + "/app.tar.gz"},
       hex64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Url> mirrors;
    for (const auto& m : c.mirrors) mirrors.push_back(url(m));
    auto item = manager->add({.url = url(c.link),
                              .mirrors = mirrors,
                              .directory = Url::fromFilePath(scratch / "dl"),
                              .sha256 = c.sha256,
                              .startImmediately = false});
    // 2^28 of 2^30 bytes, that is 25 percent, so the progress figures have real content to lay
    // out.
    item->setTotalBytes(1 << 30);
    item->setReceivedBytes(1 << 28);
    item->setStatus(DownloadStatus::failed);
    item->setErrorMessage("The server returned status 503 for " + c.link + ".");
    DownloadInspector* shown = open(item);
    ASSERT_TRUE(shown);
    QScrollArea* scroll = shown->scrollArea();
    // The viewport's width leaves out the vertical scroll bar, so this is the room the content
    // truly has.
    const int visible = scroll->viewport()->width();
    EXPECT_LE(scroll->widget()->width(), visible);
    // Nothing of the column's right side is cut: the figures and the buttons at its edge.
    auto rightEdge = [&](QWidget* w) {
      // topRight() is the last pixel inside the widget (left + width - 1), hence the strict
      // comparison with the visible width below: in a viewport 300 wide, the largest permitted
      // value is 299.
      return w->mapTo(scroll->viewport(), w->rect().topRight()).x();
    };
    std::vector<QWidget*> edge = {shown->percentLabel(), shown->copyButton(),
                                  shown->revealDestinationButton(), shown->hostText(),
                                  shown->failureBox()};
    for (int i = 0; i < shown->statistics()->rowCount(); ++i)
      edge.push_back(shown->statistics()->value(i));
    for (QWidget* w : edge) EXPECT_LT(rightEdge(w), visible) << w->metaObject()->className();
    if (c.sha256) {
      // Wrapping must not alter the text: read back, the checksum is whole, with no break
      // characters added.
      EXPECT_EQ(shown->checksumText()->text().toStdString(), *c.sha256);
    }
  }
}

TEST_F(InspectorInTheWindow, TheFailureBoxReadsAsAnError) {
  auto item = addItem("https://h/broken-archive.zip");
  item->setStatus(DownloadStatus::failed);
  item->setErrorMessage("The server returned status 503.");
  DownloadInspector* shown = open(item);
  ASSERT_TRUE(shown);
  QWidget* box = shown->failureBox();
  ASSERT_TRUE(box->isVisible());
  const QColor red = Theme::color(ColorRole::red);
  WrapText* text = shown->failureText();
  EXPECT_EQ(text->palette().color(QPalette::Text), red);
  EXPECT_EQ(text->font().pixelSize(), Theme::font(FontRole::caption).pixelSize());
  // The drawn text is red: its strongest ink has red's hue.
  const QImage img = text->grab().toImage();
  // Antialiased glyph edges blend with the background and lose saturation, so the scan keeps the
  // most saturated pixel as the nearest thing to the pen's own colour.
  QColor ink = img.pixelColor(0, 0);
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.saturation() > ink.saturation()) ink = c;
    }
  }
  EXPECT_GT(ink.red(), 200);
  EXPECT_LT(std::max(ink.green(), ink.blue()), 120);
  // The red symbol before it.
  QLabel* icon = nullptr;
  // The symbol is found by the property that carries its name, since its picture cannot be
  // compared by text. With no match, icon stays null and the assertion stops the test before it is
  // used.
  for (auto* l : box->findChildren<QLabel*>()) {
    if (l->property(Icons::symbolProperty) == "exclamationmark.circle") icon = l;
  }
  ASSERT_TRUE(icon);
  EXPECT_LT(icon->geometry().right(), text->geometry().left());
  // The fill inside the padding: red at 0.06 over the pane's background.
  const QColor back = Theme::color(ColorRole::windowBackground);
  const QImage picture = box->grab().toImage();
  // Near the left edge at half height, clear of the border and of the symbol. Widget coordinates
  // serve as image pixels here, which presumes a device pixel ratio of 1.
  const QColor fill = picture.pixelColor(5, box->height() / 2);
  // Ordinary alpha blending per channel: with red 255 over a background of 245 it gives 245 + 10 *
  // 0.06 = 245.6, rounded to 246. The tolerance of 2 absorbs rounding in the painter.
  auto over = [&](int r, int b) { return static_cast<int>(std::lround(b + (r - b) * 0.06)); };
  EXPECT_NEAR(fill.red(), over(red.red(), back.red()), 2);
  EXPECT_NEAR(fill.green(), over(red.green(), back.green()), 2);
  EXPECT_NEAR(fill.blue(), over(red.blue(), back.blue()), 2);
  // The text has no background of its own over the fill.
  const QPoint blank = text->geometry().topRight() + QPoint(-2, 2);
  EXPECT_EQ(picture.pixelColor(blank), fill);
}

TEST_F(InspectorTest, ConnectionsAndSegments) {
  auto item = addItem("https://h.test/a.iso", false);
  select({item->id()});
  Stepper* s = shown()->connectionsStepper();
  EXPECT_TRUE(s->isEnabled());
  // One click goes from 16 to 17 and must reach the item and the saved state at once; no settle()
  // comes between.
  QTest::mouseClick(s->upButton(), Qt::LeftButton);
  EXPECT_EQ(item->connections(), 17);
  EXPECT_EQ(state()["items"][0]["connections"], 17);
  EXPECT_EQ(s->captionLabel()->text(), "17 connections");
  s->setValue(1);
  EXPECT_EQ(s->captionLabel()->text(), "1 connection");
  EXPECT_EQ(shown()->segmentsEmptyText()->text(), "Segments appear when the transfer starts.");

  struct Case {
    DownloadStatus status;
    bool enabled;
  };
  // The count can be changed while nothing is being transferred, and is locked while downloading
  // and once completed. The completed case must stay last, because the check after the loop
  // depends on that status.
  for (auto c :
       {Case{DownloadStatus::queued, true}, Case{DownloadStatus::failed, true},
        Case{DownloadStatus::downloading, false}, Case{DownloadStatus::completed, false}}) {
    item->setStatus(c.status);
    settle();
    EXPECT_EQ(s->isEnabled(), c.enabled) << static_cast<int>(c.status);
  }
  EXPECT_EQ(shown()->segmentsEmptyText()->text(), "All segments complete.");

  // Removal in progress disables it even while paused.
  item->setStatus(DownloadStatus::paused);
  settle();
  EXPECT_TRUE(s->isEnabled());
  model->performRemoval(RemovalRequest{Uuid::random(), {item->id()}, false});
  // settle() would not do here: pumping events lets the removal finish and destroys the inspector
  // that s belongs to. Flushing the facade alone shows the state in between, and s must not be
  // touched after the settle() below.
  facade->flushNow();  // the removal's wait has not run yet
  EXPECT_FALSE(s->isEnabled());
  EXPECT_FALSE(shown()->actionBar()->isEnabled());
  // Then the download leaves the list, and the pane its inspector.
  settle();
  EXPECT_EQ(shown(), nullptr);
}

TEST(InspectorTexts, DatesInEveryLocaleKeepHoursAndMinutesAndNoWeekday) {
  // 18 Dec 2026, 21:41:37 UTC, a Friday; the suites run in UTC.
  const QDateTime when(QDate(2026, 12, 18), QTime(21, 41, 37), Qt::UTC);
  // 978307200 is the number of seconds from the Unix epoch to the start of 2001, the zero point of
  // Date.
  const Date date{static_cast<double>(when.toSecsSinceEpoch()) - 978307200.0};
  struct Case {
    QLocale locale;
    const char* exact;  // where the locale's patterns are settled
  };
  // Null means that the exact wording is left open for that locale; the general checks in the loop
  // still apply to it.
  const Case cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), "Dec 18, 2026, 9:41 PM"},
      {QLocale::c(), "18 Dec 2026, 21:41"},
      {QLocale(QLocale::Arabic, QLocale::Egypt), nullptr},
      {QLocale(QLocale::Hungarian, QLocale::Hungary), nullptr},  // weekday last
      {QLocale(QLocale::Korean, QLocale::SouthKorea), nullptr},
      {QLocale(QLocale::Japanese, QLocale::Japan), nullptr},
      {QLocale(QLocale::Thai, QLocale::Thailand), nullptr},  // a word bound to the weekday
      {QLocale(QLocale::German, QLocale::Germany), nullptr},
      {QLocale(QLocale::Finnish, QLocale::Finland), nullptr},
  };
  // Western comma and full stop, Arabic comma, fullwidth comma, ideographic comma and space:
  // separators that could be left at the front once a leading weekday is taken out.
  const QString punctuation = QStringLiteral(",.\u060C\uFF0C\u3001 ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    // The default locale is shared by the whole process, so it is put back at the end of this
    // test.
    QLocale::setDefault(c.locale);
    const QString text = dateText(date);
    if (c.exact) {
      EXPECT_EQ(text, QString::fromUtf8(c.exact));
    }
    // Qt numbers weekdays from Monday = 1, so 5 is the Friday of this date.
    EXPECT_FALSE(text.contains(c.locale.dayName(5, QLocale::LongFormat))) << text.toStdString();
    EXPECT_FALSE(text.contains(c.locale.dayName(5, QLocale::ShortFormat))) << text.toStdString();
    // 37 occurs in no other part of the date, so finding it can only mean seconds. toString writes
    // it in the locale's own digits.
    EXPECT_FALSE(text.contains(c.locale.toString(37))) << "seconds in " << text.toStdString();
    EXPECT_FALSE(punctuation.contains(text.front())) << text.toStdString();
    // Two separators in a row are what remains when a weekday is dropped from the middle of a
    // pattern but its comma or space is kept.
    for (const QString& doubled : {QStringLiteral(",,"), QStringLiteral("\u060C,"),
                                   QStringLiteral(", ,"), QStringLiteral("  ")}) {
      EXPECT_FALSE(text.contains(doubled)) << text.toStdString();
    }
  }
  // The table's Added tooltip: the date in full with its weekday, then hours and minutes.
  QLocale::setDefault(QLocale::c());
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = *Url::parse("https://h/a.iso");
  r.addedAt = date;
  EXPECT_EQ(Cells::addedToolTip(DownloadItem(r)), "Friday, 18 December 2026, 21:41");
  // Back to US English, whose date form other tests here expect, as in "Dec 18, 2026, 9:41 PM".
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST(InspectorTexts, SegmentRows) {
  // Start, inclusive end, position reached, active flag and source number. The position is an
  // offset in the file: 300 is one past the end 299, so that segment is done. For 0 to 199 at 25
  // the share is 25 / 200 = 12.5 percent.
  std::vector<SegmentSnapshot> segs = {
      {200, 299, 300, true, 1},  // finished although still flagged active
      {0, 199, 25, true, 0},
      {0, -1, 0, true, 2},  // unknown end, same start: keeps its reported order
  };
  // Rows are sorted by start and numbered afterwards, so the segment given first ends up third.
  // The two segments starting at 0 keep their given order, which takes a stable sort.
  auto rows = segmentRows(segs, true, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].start, 0);
  EXPECT_EQ(rows[0].range, "0 B - 199 B");
  EXPECT_EQ(rows[0].percent, "12%");  // 12.5 halves to even
  EXPECT_EQ(rows[0].state, "Active");
  EXPECT_EQ(rows[0].source, "Primary");
  EXPECT_EQ(rows[0].accessible, "Segment 1, 0 B to 199 B, 12 percent, Active, source 0");
  EXPECT_EQ(rows[1].range, "0 B - Unknown");
  EXPECT_EQ(rows[1].percent, "0%");
  // Source 0 is the primary URL and source n is mirror n, while the accessible text gives the bare
  // number.
  EXPECT_EQ(rows[1].source, "Mirror 2");
  EXPECT_EQ(rows[1].accessible, "Segment 2, 0 B to unknown, 0 percent, Active, source 2");
  EXPECT_EQ(rows[2].state, "Done");
  EXPECT_EQ(rows[2].percent, "100%");
  // With the first flag off, an unfinished segment waits even though it is flagged active. With
  // the second off, the source is left out of both the column and the accessible text.
  auto plain = segmentRows(segs, false, false);
  EXPECT_EQ(plain[0].state, "Waiting");
  EXPECT_EQ(plain[0].source, "");
  EXPECT_EQ(plain[0].accessible, "Segment 1, 0 B to 199 B, 12 percent, Waiting");
}

TEST_F(InspectorTest, SegmentRowsAreReused) {
  auto item = addItem("https://h.test/a.iso", false);
  select({item->id()});
  item->setSegments({{0, 99, 10, true, 0}, {100, 199, 150, true, 0}});
  settle();
  auto before = shown()->segmentRowWidgets();
  ASSERT_EQ(before.size(), 2u);
  item->setSegments({{0, 99, 50, true, 0}, {100, 199, 180, true, 0}});
  settle();
  // Compares widget pointers: with the same number of segments, the rows are updated in place and
  // not rebuilt on each progress report.
  EXPECT_EQ(shown()->segmentRowWidgets(), before);
}

TEST_F(InspectorTest, Actions) {
  auto item = addItem("https://h.test/a.iso", false);
  select({item->id()});
  struct Case {
    DownloadStatus status;
    bool destination;
    Actions expected;
  };
  // After the title and symbol come the flags: the toggle is off for completed and failed, retry
  // is on for failed alone, and open needs both a completed status and a destination.
  const std::vector<Case> cases = {
      {DownloadStatus::queued, false, {"Pause", "pause", true, false, false, true}},
      {DownloadStatus::probing, false, {"Pause", "pause", true, false, false, true}},
      {DownloadStatus::downloading, false, {"Pause", "pause", true, false, false, true}},
      {DownloadStatus::paused, false, {"Resume", "play", true, false, false, true}},
      {DownloadStatus::completed, false, {"Resume", "play", false, false, false, true}},
      {DownloadStatus::completed, true, {"Resume", "play", false, false, true, true}},
      {DownloadStatus::failed, false, {"Resume", "play", false, true, false, true}},
  };
  for (const auto& c : cases) {
    item->setStatus(c.status);
    item->setDestination(c.destination ? std::optional<Url>(Url::fromFilePath(dl() / "a.iso"))
                                       : std::nullopt);
    settle();
    // Checks the computed actions first and then the buttons, so a failure tells whether the rule
    // or its display has gone astray.
    EXPECT_EQ(actions(*item, *model), c.expected) << static_cast<int>(c.status);
    EXPECT_EQ(shown()->toggleButton()->accessibleName(), c.expected.toggleTitle);
    EXPECT_EQ(shown()->retryButton()->isEnabled(), c.expected.retryEnabled);
    EXPECT_EQ(shown()->openButton()->isEnabled(), c.expected.openEnabled);
  }
  model->setTerminating(true);
  settle();
  EXPECT_FALSE(shown()->actionBar()->isEnabled());
  model->setTerminating(false);
  settle();

  // Retry re-queues and clears the error.
  item->setStatus(DownloadStatus::failed);
  item->setErrorMessage("boom");
  settle();
  QTest::mouseClick(shown()->retryButton(), Qt::LeftButton);
  // Not compared with queued, since a retried download may already have moved on to a later
  // status.
  EXPECT_NE(item->status(), DownloadStatus::failed);
  EXPECT_EQ(item->errorMessage(), std::nullopt);

  // Remove asks for {id}, keeping the files.
  QTest::mouseClick(shown()->removeButton(), Qt::LeftButton);
  // The click records a request and removes nothing yet. The assertion guards the dereferences
  // that follow.
  ASSERT_TRUE(model->removal());
  EXPECT_EQ(model->removal()->ids, std::set<Uuid>{item->id()});
  EXPECT_FALSE(model->removal()->deleteFiles);
}

TEST_F(InspectorTest, PauseOnAQueuedItemAndOpenOnAMissingFile) {
  // With a single slot, the first download takes it and the second has to stay queued.
  manager->setMaxConcurrentDownloads(1);
  addItem("https://h.test/running.iso");
  auto queued = addItem("https://h.test/q.iso");
  ASSERT_EQ(queued->status(), DownloadStatus::queued);
  select({queued->id()});
  QTest::mouseClick(shown()->toggleButton(), Qt::LeftButton);
  EXPECT_EQ(queued->status(), DownloadStatus::paused);

  queued->setStatus(DownloadStatus::completed);
  // No such file was ever created. Status and destination are enough to enable the button, so the
  // missing file is noticed on opening and reported through the model's error message.
  queued->setDestination(Url::fromFilePath(dl() / "gone.iso"));
  settle();
  QTest::mouseClick(shown()->openButton(), Qt::LeftButton);
  EXPECT_EQ(model->errorMessage(),
            "Could not open " + queued->filename() + ". The file may have been moved or removed.");
}

TEST_F(InspectorTest, Swarm) {
  auto torrent = addItem(magnet, false);
  select({torrent->id()});
  const std::vector<std::pair<QString, QString>> fresh = {
      {"Peers", "0"},         {"Seeds", "0"},      {"Download", "0.00 B/s"},
      {"Upload", "0.00 B/s"}, {"Uploaded", "0 B"}, {"Share ratio", "0.00"}};
  EXPECT_EQ(rows(shown()->swarmGrid()), fresh);
  // A paused torrent shows no rate, whatever it last reported.
  torrent->setBytesPerSecond(5000);
  torrent->setPeers(12);
  settle();
  // Index 2 is the Download row and index 0 the Peers row, in the order of the fresh grid above.
  // The rate is suppressed for a paused torrent while the peer count is still shown.
  EXPECT_EQ(rows(shown()->swarmGrid())[2].second, "0.00 B/s");
  EXPECT_EQ(rows(shown()->swarmGrid())[0].second, "12");

  // Zero means no uploading at all; any other value is printed as it is, even a negative one.
  for (auto [limit, text] : {std::pair<int64_t, QString>{0, "Uploading disabled"},
                             {64, "Upload capped at 64 KB/s"},
                             {-5, "Upload capped at -5 KB/s"}}) {
    EXPECT_EQ(uploadLimitText(limit), text);
  }
  EXPECT_EQ(shown()->uploadLimitLabel()->text(), "Upload capped at 64 KB/s");

  // A recorded 64 stays for a running torrent after a change to 10, and 10 once inactive.
  auto running = addItem(std::string(magnet) + "2");
  ASSERT_TRUE(running->isActive());
  select({running->id()});
  model->setTorrentUploadLimit(10);
  settle();
  EXPECT_EQ(shown()->uploadLimitLabel()->text(), "Upload capped at 64 KB/s");
  manager->pause(*running);
  // Pausing does not take effect at once, and the new limit is adopted only by an inactive
  // torrent, so the refresh has to wait for the paused status.
  ASSERT_TRUE(waitFor([&] { return running->status() == DownloadStatus::paused; }));
  model->refreshTorrentUploadLimits();
  settle();
  EXPECT_EQ(shown()->uploadLimitLabel()->text(), "Upload capped at 10 KB/s");
}

// The time is in Date's own seconds, and the upload rate may be left out for HTTP samples.
ThroughputSample sample(double at, double down, double up = 0) {
  return {Date{at}, down, up};
}

// x is the number of seconds before the end of the chart, so it is zero or negative. The end is
// the time of the last total sample, here 1001, which puts a sample at 1000 at -1. Without totals,
// the passed time of 2000 is the end and a sample at 1990 lands at -10. The peak is at least 1, so
// the axis never has zero height.
TEST(ThroughputChartModel, Table) {
  const std::vector<ThroughputSample> total = {sample(1000, 0), sample(1001, 0)};
  struct Case {
    const char* name;
    std::vector<ThroughputSample> samples;
    std::vector<ThroughputSample> total;
    bool torrent;
    double peak;
    bool waiting;
    size_t uploadPoints;
    double firstX;
  };
  const std::vector<Case> cases = {
      {"no samples: waiting, axis to 1", {}, total, false, 1, true, 0, 0},
      {"all zero: axis to 1", {sample(1000, 0), sample(1001, 0)}, total, false, 1, false, 0, -1},
      {"HTTP: the upload plays no part", {sample(1001, 500, 9000)}, total, false, 500, false, 0, 0},
      {"torrent: the upload's peak counts",
       {sample(1000, 500, 9000), sample(1001, 10, 0)},
       total,
       true,
       9000,
       false,
       2,
       -1},
      {"no total yet: the end is now", {sample(1990, 5)}, {}, false, 5, false, 0, -10},
      {"rates that are no finite number draw as 0",
       {sample(1000, std::numeric_limits<double>::infinity(), std::nan("")), sample(1001, 7)},
       total,
       true,
       7,
       false,
       2,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = chartModel(c.samples, c.total, c.torrent, Date{2000});
    EXPECT_EQ(m.peak, c.peak);
    EXPECT_EQ(m.waiting, c.waiting);
    EXPECT_EQ(m.upload.size(), c.uploadPoints);
    // With no samples there is no first point to read, so firstX goes unused in that case.
    if (!m.download.empty()) {
      EXPECT_EQ(m.download.front().x(), c.firstX);
    }
  }
}

TEST(ThroughputChartModel, TicksFallInsideThePeak) {
  for (double peak : {1.0, 7.0, 999.0, 1024.0, 1536.0, 30000.0, 5e6, 123456789.0}) {
    auto ticks = chartTicks(peak);
    SCOPED_TRACE(peak);
    ASSERT_GE(ticks.size(), 2u);
    ASSERT_LE(ticks.size(), 4u);
    EXPECT_EQ(ticks.front(), 0);
    // The tiny relative margin allows for rounding when a tick is computed as a multiple of the
    // step.
    EXPECT_LE(ticks.back(), peak * (1 + 1e-9));
  }
}

// Qt's axis lays out every tick from 0 to the peak whenever its range or interval changes: a
// download that jumps from 1 B/s to 35 MB/s, falls back and jumps to 1.5 GB/s must never ask it
// for more than a handful at any of those steps.
TEST_F(InspectorTest, TheRateAxisFollowsJumpsWithFewTicks) {
  auto http = addItem("https://h.test/a.iso", false);
  select({http->id()});
  ThroughputChart* chart = shown()->throughput();
  QValueAxis* axis = chart->rateAxis();
  double most = 0;
  // Records the largest number of steps the axis is ever asked to hold. The early return avoids
  // dividing by a zero interval. Setting the interval inside the handler may signal again, but the
  // ratio is then 1, so it does not repeat.
  auto count = [&] {
    if (axis->tickInterval() <= 0) return;
    const double ticks = (axis->max() - axis->min()) / axis->tickInterval();
    most = std::max(most, ticks);
    // Heard before the chart lays the range out: a sane interval lets the test fail instead of
    // building those ticks.
    if (ticks > 100) axis->setTickInterval(axis->max() - axis->min());
  };
  QObject::connect(axis, &QValueAxis::maxChanged, count);
  QObject::connect(axis, &QValueAxis::tickIntervalChanged, count);

  http->setStatus(DownloadStatus::downloading);
  double at = 1000;
  // Adds one sample per second at a constant rate. The clock is captured by reference, so
  // successive calls continue a single timeline, and the pane refreshes once at the end of each
  // run.
  auto run = [&](double rate, int seconds) {
    http->setBytesPerSecond(rate);
    for (int i = 0; i < seconds; ++i) model->history().sample(*manager, Date{at++});
    settle();
  };
  run(1, 1);
  EXPECT_EQ(chart->tickLabels(), (QStringList{"0.00 B/s", "0.50 B/s", "1.00 B/s"}));
  run(35.0 * 1024 * 1024, 1);
  EXPECT_EQ(chart->tickLabels(),
            (QStringList{"0.00 B/s", "10.00 MB/s", "20.00 MB/s", "30.00 MB/s"}));
  // The fast sample was taken at 1001 and the last of these at 1122. It is then 121 seconds old,
  // just outside the 120-second window, so the peak drops back to 1.
  run(1, 121);  // the 35 MB/s second has left the window
  EXPECT_EQ(chart->peak(), 1);
  run(1.5 * 1024 * 1024 * 1024, 1);
  EXPECT_EQ(chart->tickLabels(),
            (QStringList{"0.00 B/s", "512.00 MB/s", "1.00 GB/s", "1.50 GB/s"}));
  // Counted in steps rather than labels: 35 MB/s in steps of 10 MB/s makes 3.5.
  EXPECT_LE(most, 4);
}

TEST_F(InspectorTest, TheChart) {
  auto http = addItem("https://h.test/a.iso", false);
  select({http->id()});
  ThroughputChart* chart = shown()->throughput();
  EXPECT_TRUE(chart->overlay()->isVisibleTo(chart));
  EXPECT_EQ(chart->speedLabel()->text(), "Idle");
  EXPECT_EQ(chart->chartView()->accessibleName(), "Download throughput over the last 120 seconds");
  EXPECT_EQ(chart->uploadLine(), nullptr);
  EXPECT_EQ(chart->legendRow(), nullptr);
  EXPECT_EQ(chart->tickLabels(), (QStringList{"0.00 B/s", "0.50 B/s", "1.00 B/s"}));

  // Fabricated samples as the tick takes them while the download runs.
  http->setStatus(DownloadStatus::downloading);
  http->setBytesPerSecond(3000);
  model->history().sample(*manager, Date{1000});
  http->setBytesPerSecond(1536);
  model->history().sample(*manager, Date{1001});
  settle();
  EXPECT_FALSE(chart->overlay()->isVisibleTo(chart));
  // The header shows the latest sample, 1536 / 1024 = 1.50 KB/s, while the axis keeps the earlier
  // and higher 3000 as its peak.
  EXPECT_EQ(chart->speedLabel()->text(), "1.50 KB/s");
  EXPECT_EQ(chart->downloadLine()->count(), 2);
  EXPECT_EQ(chart->peak(), 3000);
  for (const auto& label : chart->tickLabels()) {
    EXPECT_TRUE(label.endsWith("B/s")) << label.toStdString();
  }
  EXPECT_GE(chart->tickLabels().size(), 2);

  // Stopped: the overlay stays away, the header says "Idle".
  http->setStatus(DownloadStatus::paused);
  model->history().sample(*manager, Date{1002});
  settle();
  // The overlay belongs to a chart without samples; the ones already taken keep it hidden after
  // the pause.
  EXPECT_FALSE(chart->overlay()->isVisibleTo(chart));
  EXPECT_EQ(chart->speedLabel()->text(), "Idle");

  auto torrent = addItem(magnet, false);
  select({torrent->id()});
  // Selecting the torrent replaced the inspector, so the old chart pointer is dead and has to be
  // fetched again.
  chart = shown()->throughput();
  ASSERT_NE(chart->uploadLine(), nullptr);
  EXPECT_EQ(chart->uploadLine()->pen().style(), Qt::CustomDashLine);
  // Qt measures dashes in pen widths, so at a width of 1.0 this is 3 units drawn and 2 left blank.
  EXPECT_EQ(chart->uploadLine()->pen().dashPattern(), (QList<qreal>{3, 2}));
  EXPECT_EQ(chart->uploadLine()->pen().widthF(), 1.0);
  EXPECT_NE(chart->legendRow(), nullptr);
  EXPECT_EQ(chart->chartView()->accessibleName(),
            "Download and upload throughput over the last 120 seconds");
}

}  // namespace
}  // namespace zelto::test
