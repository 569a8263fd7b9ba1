// Pictures for review, written only when ZELTO_SCREENSHOTS names a folder; nothing compares
// against them.
#include <QApplication>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QStyle>

#include <cmath>

#include <QToolBar>
#include "UiFixture.hpp"
#include "components/SegmentBar.hpp"
#include "components/Sparkline.hpp"
#include "components/StatusPill.hpp"
#include "components/Theme.hpp"
#include "views/ClipboardBanner.hpp"
#include "views/DownloadContextMenu.hpp"
#include "views/DownloadTable.hpp"
#include "views/MenuBarContent.hpp"
#include "views/SidebarView.hpp"
#include "views/StatusBarView.hpp"

namespace zelto::test {
namespace {

class Screenshots : public UiFixture {
 protected:
  void SetUp() override { QApplication::setPalette(Theme::lightPalette()); }
  // The palette belongs to the whole application, so a test that switched to dark or to the
  // style's own would otherwise colour whatever runs after it.
  void TearDown() override {
    UiFixture::TearDown();
    QApplication::setPalette(Theme::lightPalette());
  }
  // Fills the list with completed, failed, paused, queued and running downloads, with a torrent
  // among the running ones. It starts the model itself and leaves the plain running download
  // selected, so that an inspector opened later has something to show.
  void fillList() {
    startModel();
    auto c = addItem("https://releases.ubuntu.com/24.04/ubuntu-24.04-desktop-amd64.iso");
    c->setTotalBytes(6114656256);
    c->setReceivedBytes(6114656256);
    c->setStatus(DownloadStatus::completed);
    auto f = addItem("https://h/broken-archive.zip");
    f->setTotalBytes(73400320);
    f->setReceivedBytes(20000000);
    f->setStatus(DownloadStatus::failed);
    auto p = addItem("https://h/podcast-episode-112.mp3");
    p->setTotalBytes(48234496);
    p->setReceivedBytes(15000000);
    addItem("https://h/report-final.pdf", false);
    addRunning("magnet:?xt=urn:btih:abc&dn=big-buck-bunny.mkv", "big-buck-bunny.mkv", 276134947,
               110000000, 2.4 * 1048576);
    auto running =
        addRunning("https://cdimage.debian.org/debian-cd/current/amd64/iso-cd/debian-12.iso",
                   "debian-12.iso", 658505728, 230000000, 5.2 * 1048576);
    // The two running items use up both slots, so the item added next with a start request has to
    // wait in the queue.
    manager->setMaxConcurrentDownloads(2);
    addItem("https://h/queued-video.mp4", true);
    // Torrents are tested first because they are active too, but get peers and seeds where the
    // plain download gets segments.
    for (auto& item : manager->items()) {
      if (item->isTorrent()) {
        item->setPeers(12);
        item->setSeeds(4);
        item->setUploadBytesPerSecond(1024);
      } else if (item->isActive()) {
        std::vector<SegmentSnapshot> segs;
        // The total repeats the size of the running image, the one active item here that is no
        // torrent. Each of the four parts is 164626432 bytes.
        const int64_t total = 658505728, part = total / 4;
        for (int i = 0; i < 4; ++i) {
          // The segments stand at 20, 40, 60 and 80 percent. Segment 0 runs from 0 to 164626431
          // and stands at 32925286. The last one ends at total - 1, so a remainder of the division
          // by four would still be covered.
          segs.push_back({i * part, i == 3 ? total - 1 : (i + 1) * part - 1,
                          i * part + part * (i + 1) / 5, true, 0});
        }
        item->setSegments(segs);
      }
    }
    model->setSelection({running->id()});
  }
};

TEST_F(Screenshots, MainWindowStates) {
  // No list is filled before this, so the first picture shows the empty state.
  makeView();
  grab(view.get(), "main-empty");
  QMimeData mime;
  mime.setText("https://h/x.zip");
  // The event only points at the mime data, which therefore has to outlive it. Sending it straight
  // to the view needs no real drag from the window system.
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(view.get(), &enter);
  EXPECT_TRUE(view->isDropHighlighted());
  grab(view.get(), "main-drop-highlight");
  // The leave event ends the drag that the enter event began, so the view is not torn down in the
  // middle of one.
  QDragLeaveEvent leave;
  QApplication::sendEvent(view.get(), &leave);
}

TEST_F(Screenshots, SidebarAndNoResults) {
  fillList();
  makeView();
  model->setFilter(DownloadFilter::completed());
  pump();
  grab(view->sidebar(), "sidebar");
  // The filter goes back to all first, so the empty table comes from the search text alone.
  model->setFilter(DownloadFilter::all());
  model->setSearch("zzz");
  pump();
  grab(view.get(), "no-results");
}

TEST_F(Screenshots, TableLightAndDark) {
  fillList();
  makeView();
  view->table()->setFocus();
  pump();
  grab(view.get(), "table-statuses");
  // The switch while the window is up, the inspector open.
  showInspector();
  // The widgets already exist here, so the picture shows whether they take up a palette change
  // while running; colours cached at construction would stay light.
  QApplication::setPalette(Theme::darkPalette());
  pump();
  grab(view.get(), "table-dark-runtime");
}

TEST_F(Screenshots, MainWindowAtItsDefaultSizeWithTheInspector) {
  motion.setReduceMotion(true);  // a still picture
  startModel();
  for (int i = 1; i <= 30; ++i) {
    auto item = addItem("https://media.example.org/conference-2026/session-" + std::to_string(i) +
                        "-recording-and-slides-1080p.mp4");
    // Sizes grow by 7340032 for each item: session 1 has 357340032 bytes, session 30 has
    // 570200960. Both still fit in an int, in which the sum is computed.
    item->setTotalBytes(350000000 + i * 7340032);
    // Every third item has received nothing. For the others the remainder keeps the amount under
    // 350000000 and so under any total: session 29 gets 334495744. It would first wrap at session
    // 31, beyond this loop.
    item->setReceivedBytes(i % 3 == 0 ? 0 : (i * 11534336) % 350000000);
  }
  fillList();  // the newest, on top
  makeView();
  showInspector();
  view->table()->setFocus();
  pump();
  // The view is never resized in this test, so this pins the size it opens with; a changed default
  // fails here even when no pictures are written.
  EXPECT_EQ(view->size(), QSize(1100, 680));
  grab(view.get(), "main-inspector-default");
}

TEST_F(Screenshots, InspectorOfAFailedDownloadWithLongTexts) {
  startModel();
  // The long name has no space to break at, and it returns in the address and in the error
  // message, so the inspector must fit it in several places.
  const std::string host =
      "my-company-release-artifacts-bucket.s3.dualstack.eu-central-1.amazonaws.com";
  auto item = manager->add(
      {.url = url("https://" + host + "/builds/2026/12/zelto-desktop-1.4.0-x86_64.AppImage"),
       .mirrors = {url("https://mirror.example.net/pub/releases/"
                       "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90/"
                       "zelto-desktop-1.4.0-x86_64.AppImage")},
       .directory = Url::fromFilePath(scratch / "dl"),
       .sha256 = std::string("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"),
       .startImmediately = false});
  // About a third is received (61341696 of 187695104), so the failed item still has partial
  // progress to show.
  item->setTotalBytes(187695104);
  item->setReceivedBytes(61341696);
  item->setStatus(DownloadStatus::failed);
  item->setErrorMessage("The server returned status 503 (Service Unavailable) for " + host + ".");
  makeView();
  showInspector();
  model->setSelection({item->id()});
  // Tall enough for every section.
  view->resize(1100, 1300);
  pump();
  grab(view->inspectorPane(), "inspector-failed-long");
}

TEST_F(Screenshots, SidebarInTheStylesOwnPalette) {
  fillList();
  // This replaces the light palette from SetUp before the view is built, so the sidebar is drawn
  // with colours that the theme did not choose. TearDown puts the light one back.
  QApplication::setPalette(QApplication::style()->standardPalette());
  makeView();
  model->setFilter(DownloadFilter::completed());
  pump();
  grab(view->sidebar(), "sidebar-style-palette");
}

TEST_F(Screenshots, SegmentBarsAndPills) {
  // Paints into an image of its own, so no window is needed and the pixel ratio can be chosen
  // freely. The drawing runs even when no folder is set; only the saving is skipped.
  auto sheet = [](qreal dpr, const QString& name, const std::function<void(QPainter&)>& draw,
                  QSize size) {
    QImage img((QSizeF(size) * dpr).toSize(), QImage::Format_ARGB32);
    // With the ratio set before the painter begins, the callback keeps drawing in logical units: a
    // 500 by 170 sheet at ratio 2 is an image of 1000 by 340 pixels.
    img.setDevicePixelRatio(dpr);
    // A new QImage holds uninitialised pixels, so it has to be filled before anything is drawn on
    // it.
    img.fill(Theme::lightPalette().color(QPalette::Window));
    QPainter p(&img);
    draw(p);
    // The painter must let go of the image before it is saved.
    p.end();
    const QByteArray dir = qgetenv("ZELTO_SCREENSHOTS");
    if (!dir.isEmpty()) img.save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
  };
  SegmentBarInput running;
  running.status = DownloadStatus::downloading;
  running.active = true;
  running.total = 1000;
  running.fraction = 0.45;
  // Of 1000 bytes the first quarter is done, the second has 150 of its 250, the third 60 and the
  // fourth none. That is about 459 in all, close to the fraction of 0.45 given above.
  running.segments = {{0, 249, 249, true, 0},
                      {250, 499, 400, true, 0},
                      {500, 749, 560, true, 1},
                      {750, 999, 750, true, 0}};
  SegmentBarInput stripes;
  // No total is set for this one: while probing, the size is not known yet.
  stripes.status = DownloadStatus::probing;
  stripes.active = true;
  SegmentBarInput failed;
  failed.status = DownloadStatus::failed;
  failed.total = 10;
  failed.fraction = 0.6;
  SegmentBarInput done;
  done.status = DownloadStatus::completed;
  const std::vector<SegmentBarInput> bars = {running, stripes, failed, done};
  for (qreal dpr : {1.0, 2.0}) {
    sheet(dpr, QStringLiteral("segment-bars-%1x").arg(dpr),
          [&](QPainter& p) {
            const QPalette pal = Theme::lightPalette();
            int y = 10;
            // Each state is drawn as a tall bar and as a thin one beside it. The offset of 11
            // centres the thin bar on the tall one, (28 - 6) / 2. Rows start at 10, 50, 90 and
            // 130, so the last ends at 158, inside the 170 of the sheet.
            for (const auto& in : bars) {
              SegmentBar::paint(p, QRectF(10, y, 300, 28),
                                SegmentBar::primitives(in, 300, 28, true, true, dpr, 0.3), pal);
              SegmentBar::paint(p, QRectF(330, y + 11, 160, 6),
                                SegmentBar::primitives(in, 160, 6, false, true, dpr, 0.3), pal);
              y += 40;
            }
          },
          {500, 170});
  }
  sheet(
      2, "status-pills",
      [&](QPainter& p) {
        const QPalette pal = Theme::lightPalette();
        int y = 8;
        // One row for each status, with the flag off in the left column and on in the right. Rows
        // are 28 apart from 8, so the sixth starts at 148 and ends at 170, inside the height of
        // 180.
        for (auto s : {DownloadStatus::queued, DownloadStatus::probing, DownloadStatus::downloading,
                       DownloadStatus::paused, DownloadStatus::completed, DownloadStatus::failed}) {
          StatusPill::paint(p, QRect(10, y, 120, 22), Theme::font(FontRole::caption), s, false, pal,
                            pal.color(QPalette::WindowText));
          StatusPill::paint(p, QRect(140, y, 140, 22), Theme::font(FontRole::caption), s, true, pal,
                            pal.color(QPalette::WindowText));
          y += 28;
        }
      },
      {300, 180});
}

TEST_F(Screenshots, ToolbarStatusBarAndBanner) {
  startModel();
  auto done = addItem("https://releases.ubuntu.com/24.04/ubuntu-24.04-desktop-amd64.iso");
  done->setStatus(DownloadStatus::completed);
  addItem("https://h/podcast-episode-112.mp3");  // paused
  makeView();
  grab(view->toolbar(), "toolbar");

  StatusBarView status(*bridge, *pulse);
  status.resize(640, StatusBarView::barHeight);
  std::vector<double> rates;
  // A slow wave between 0.5 and 2.5 million, with a small sawtooth of up to 80000 on top, gives
  // the line both a shape and some jitter.
  for (int i = 0; i < 90; ++i) rates.push_back(1e6 * (1.5 + std::sin(i / 7.0)) + 2e4 * (i % 5));
  status.sparkline()->setRates(rates);
  status.show();
  pump();
  grab(&status, "status-bar");

  model->clipboard().setLinks(
      {url("https://h/a.zip"), url("https://h/b.zip"), url("https://h/c.zip")});
  pump();
  ClipboardBanner* banner = view->banner();
  // The banner is pictured by itself, so it gets a fixed width and the height that it asks for.
  banner->resize(640, banner->sizeHint().height());
  grab(banner, "clipboard-banner");
}

TEST_F(Screenshots, TrayPanel) {
  startModel();
  addRunning("https://cdimage.debian.org/debian-cd/current/amd64/iso-cd/debian-12.iso",
             "debian-12.iso", 658505728, 230000000, 5.2 * 1048576);
  auto magnet = addRunning("magnet:?xt=urn:btih:abc&dn=big-buck-bunny.mkv", "big-buck-bunny.mkv",
                           276134947, 110000000, 2.4 * 1048576);
  magnet->setPeers(12);
  addRunning("https://h/a-rather-long-name-of-a-conference-recording-2026-final.mp4",
             "a-rather-long-name-of-a-conference-recording-2026-final.mp4", 1e9, 8e8, 800000);
  MenuBarContent panel(*bridge, *pulse, frames, motion, {});
  // The panel was handed this same motion object, and the setting is changed before it is first
  // shown.
  motion.setReduceMotion(true);  // a still picture
  panel.show();
  pump();
  grab(&panel, "tray-panel");
}

TEST_F(Screenshots, ContextMenu) {
  fillList();
  makeView();
  std::set<Uuid> ids;
  // The ids are picked by actual status, so the menu is built for a selection of paused downloads
  // only, whatever else the list holds.
  for (const auto& item : manager->items()) {
    if (item->status() == DownloadStatus::paused) ids.insert(item->id());
  }
  QMenu* menu = buildDownloadContextMenu(*commands, ids, view.get());
  ASSERT_TRUE(menu);
  // popup returns at once; exec would wait for a choice that nobody makes here.
  menu->popup(view->mapToGlobal(QPoint(300, 200)));
  pump();
  grab(menu, "context-menu");
  menu->close();
  delete menu;
}

}  // namespace
}  // namespace zelto::test
