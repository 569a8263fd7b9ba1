// Pictures of the add-links sheet and the settings window for review (written when
// ZELTO_SCREENSHOTS is set), with probes of what each must show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cmath>

#include "UiDialogFixture.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/AnimationClock.hpp"
#include "components/Stepper.hpp"
#include "components/Theme.hpp"
#include "views/InspectorView.hpp"
#include "views/LinkGrabberView.hpp"
#include "views/LinkList.hpp"
#include "views/LinksEditor.hpp"
#include "views/SettingsView.hpp"

namespace zelto::test {
namespace {

class DialogScreenshots : public UiDialogFixture {
 protected:
  void SetUp() override {
    // The palette is set before the base fixture runs, so whatever that builds starts out in the
    // light colours.
    QApplication::setPalette(Theme::lightPalette());
    UiDialogFixture::SetUp();
  }

  LinkGrabberView* sheet(const std::string& text) {
    // The sheet is built from the request as the model holds it, so this has to come first: the
    // constructor call below dereferences grabber().
    model->setGrabber(LinkGrabberRequest{Uuid::random(), text});
    auto* s = new LinkGrabberView(*facade, chooseFolder(), *model->grabber(), window.get());
    s->open();
    pump();
    return s;
  }

  // The colour at the middle of the widget's left padding, in its own picture.
  static QColor centreLeft(QWidget* w) {
    // The picture holds the widget alone, so the coordinates count from its own top left corner;
    // one 30 pixels high is read at (6, 15).
    QImage img = w->grab().toImage();
    return img.pixelColor(6, img.height() / 2);
  }
};

TEST_F(DialogScreenshots, AddLinks) {
  auto* s = sheet(
      "https://downloads.example.org/releases/distro-12.4-amd64.iso\n"
      "https://mirror.example.net/media/holiday-video.mp4\n"
      "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Open%20Movie%20Project");
  EXPECT_EQ(s->width(), 600);
  EXPECT_EQ(s->linkModel()->rowCount(), 3);
  EXPECT_EQ(s->countLabel()->text().toStdString(), "3 links detected");
  EXPECT_EQ(s->connectionsStepper()->captionLabel()->text().toStdString(), "16 per HTTP download");
  // This reads a drawn pixel, not a property, so a colour that never reaches the painted button
  // shows up here.
  EXPECT_EQ(centreLeft(s->startButton()), Theme::color(ColorRole::accent));
  grab(s, QStringLiteral("add-links"));
}

TEST_F(DialogScreenshots, AddLinksEmpty) {
  auto* s = sheet("");
  // isVisibleTo(s) leaves the state of the windows above the sheet out of the answer.
  EXPECT_TRUE(s->placeholder()->isVisibleTo(s));
  EXPECT_FALSE(s->startButton()->isEnabled());
  grab(s, QStringLiteral("add-links-empty"));
}

TEST_F(DialogScreenshots, Settings) {
  SettingsView v(*facade, defaults, chooseFolder());
  v.show();
  pump();
  grab(&v, QStringLiteral("settings-general"));
  v.setCurrentIndex(1);
  pump();
  grab(&v, QStringLiteral("settings-about"));
}

TEST_F(DialogScreenshots, Inspector) {
  RefreshPulse pulse(*facade);
  MotionPreference motion;
  motion.setReduceMotion(true);
  // A clock that stands at 0 gives the same animation phase in each run, and with reduced motion
  // set before the view is built the pictures stay still.
  AnimationClock frames([] { return 0.0; });
  InspectorView view(*facade, pulse, frames, motion);
  view.resize(300, 1180);
  view.show();
  pump();
  grab(&view, QStringLiteral("inspector-placeholder"));

  auto http = manager->add(
      {.url = *Url::parse("https://downloads.example.org/releases/2026/"
                          "an-open-movie-project-director-s-cut-4k-hdr-remastered-edition.mkv"),
       .mirrors = {*Url::parse("https://mirror.example.net/an-open-movie.mkv")},
       .directory = dlUrl(),
       .startImmediately = false});
  // The item was added without being started, so no transfer overwrites the state that the setters
  // below write by hand.
  http->setFilename("an-open-movie-project-director-s-cut-4k-hdr-remastered-edition.mkv");
  http->setStatus(DownloadStatus::downloading);
  http->setTotalBytes(400 << 20);
  http->setReceivedBytes(169 << 20);
  http->setBytesPerSecond(3.2 * (1 << 20));
  http->setActiveConnections(3);
  http->setConnectionLimit(4);
  // Each entry starts with first byte, inclusive last byte and current position. The first segment
  // covers bytes 0 to 100 MiB - 1 and stands at 90 MiB; the last stands at its own start, so
  // nothing of it has arrived. The three marked true match the three active connections above.
  http->setSegments({{0, (100 << 20) - 1, 90 << 20, true, 0},
                     {100 << 20, (200 << 20) - 1, 140 << 20, true, 1},
                     {200 << 20, (300 << 20) - 1, 219 << 20, true, 0},
                     {300 << 20, (400 << 20) - 1, 300 << 20, false, 0}});
  // Sixty samples, at times 1000 to 1059, give the speed graph a wave between 1.4 and 3.4 MiB/s.
  // The last pass also leaves the item's current speed at 2.4 + sin(59 / 6), about 2.0 MiB/s, in
  // place of the 3.2 set above.
  for (int i = 0; i < 60; ++i) {
    http->setBytesPerSecond((2.4 + std::sin(i / 6.0)) * (1 << 20));
    model->history().sample(*manager, Date{1000.0 + i});
  }
  model->setSelection({http->id()});
  pump();
  // Flushing by hand avoids waiting for the pulse's own timing; the pump after it handles the
  // events this causes before the picture is taken.
  pulse.flushNow();
  pump();
  ASSERT_NE(view.inspector(), nullptr);
  grab(&view, QStringLiteral("inspector-http"));

  auto torrent = manager->add(
      {.url = *Url::parse(
           "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Open%20Movie"
           "&tr=udp%3A%2F%2Ftracker.example.org%3A1337"),
       .directory = dlUrl(),
       .startImmediately = false});
  torrent->setFilename("Open Movie");
  torrent->setStatus(DownloadStatus::downloading);
  torrent->setTotalBytes(700 << 20);
  torrent->setReceivedBytes(300 << 20);
  torrent->setUploadedBytes(120 << 20);
  torrent->setPeers(12);
  torrent->setSeeds(4);
  // The times go on from 1060, right after the first item's samples, so the history never steps
  // backwards. Download speed swings between 0.2 and 2.2 MiB/s, upload between 0.1 and 0.7.
  for (int i = 0; i < 60; ++i) {
    torrent->setBytesPerSecond((1.2 + std::cos(i / 7.0)) * (1 << 20));
    torrent->setUploadBytesPerSecond((0.4 + 0.3 * std::sin(i / 5.0)) * (1 << 20));
    model->history().sample(*manager, Date{1060.0 + i});
  }
  model->setSelection({torrent->id()});
  pump();
  pulse.flushNow();
  pump();
  ASSERT_NE(view.inspector(), nullptr);
  grab(&view, QStringLiteral("inspector-torrent"));
}

}  // namespace
}  // namespace zelto::test
