// Pictures of the add-links sheet and the settings window for review (written when
// ZELTO_SCREENSHOTS is set), with probes of what each must show.
// test-labels: screenshots
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "UiDialogFixture.hpp"
#include "components/Stepper.hpp"
#include "components/Theme.hpp"
#include "views/LinkGrabberView.hpp"
#include "views/LinksEditor.hpp"
#include "views/SettingsView.hpp"

namespace zelto::test {
namespace {

// Each test brings a dialog to a fixed state, probes a few values and then grabs the picture. The
// probes run even when no pictures are written.
class DialogScreenshots : public UiDialogFixture {
 protected:
  void SetUp() override {
    // Set before the base class creates its window, so every widget of the test starts out with
    // the light palette.
    QApplication::setPalette(Theme::lightPalette());
    UiDialogFixture::SetUp();
  }

  LinkGrabberView* sheet(const std::string& text) {
    // The request goes through the model first and the sheet is built from the model's copy, so
    // both hold the same request.
    model->setGrabber(LinkGrabberRequest{Uuid::random(), text});
    // The parent window owns the sheet and deletes it in TearDown(), so the tests keep plain
    // pointers to it.
    auto* s = new LinkGrabberView(*facade, chooseFolder(), *model->grabber(), window.get());
    s->open();
    pump();
    return s;
  }

  // The colour at the middle of the widget's left padding, in its own picture.
  static QColor centreLeft(QWidget* w) {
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
  EXPECT_EQ(s->rows().size(), 3u);
  EXPECT_EQ(s->countLabel()->text().toStdString(), "3 links detected");
  EXPECT_EQ(s->connectionsStepper()->captionLabel()->text().toStdString(),
            "16 per HTTP download");
  // The padding is sampled because a pixel inside the caption could hit a glyph instead of the
  // accent fill.
  EXPECT_EQ(centreLeft(s->startButton()), Theme::color(ColorRole::accent));
  grab(s, QStringLiteral("add-links"));
}

TEST_F(DialogScreenshots, AddLinksEmpty) {
  auto* s = sheet("");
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
  // The newly chosen page needs its layout and paint events handled before it is grabbed.
  pump();
  grab(&v, QStringLiteral("settings-about"));
}

}  // namespace
}  // namespace zelto::test
