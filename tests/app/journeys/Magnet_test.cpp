// test-bus: private
// test-link: zelto_torrent_peer
// A magnet link from the browser reaches the running program through a second launch and
// downloads from a loopback swarm; the torrent file dialog opens where downloads go.
#include <QFileDialog>

#include "Journey.hpp"
#include "TorrentPeer.hpp"

namespace zelto::test {
namespace {

class Magnet : public Journey {
 protected:
  std::unique_ptr<TorrentPeer> seeder;  // ends after the program, unwatched
};

TEST_F(Magnet, AForwardedMagnetDownloadsFromTheSwarm) {
  fs::path seeds = scratch / "seeds";
  fs::create_directories(seeds);
  // 24 << 20 is 24 MiB, 25,165,824 bytes, written under the scratch folder and not where the
  // program downloads.
  TorrentFixture f = makeTorrent(seeds, "concert.flac", 24 << 20);
  seeder = std::make_unique<TorrentPeer>();
  seeder->seed(f);
  start();
  // The magnet is built with this seeder's port alone, so the link is forwarded once there is
  // someone to answer it.
  ASSERT_TRUE(waitFor("the seeder seeds", [&] { return seeder->isSeeding(); }));

  step("a second launch forwards the magnet");
  const Launch forward = secondLaunch({QString::fromStdString(f.magnet({seeder->port()}))});
  EXPECT_EQ(forward.exitCode, 0) << forward.output.toStdString();
  ASSERT_TRUE(waitFor("the magnet is listed", [&] { return rowCount() == 1; }));
  EXPECT_EQ(selectedRowCount(), 1) << "what was just added is selected";
  ASSERT_TRUE(
      waitFor("the torrent completes", [&] { return statusOf("concert.flac") == "Completed"; }));
  // The status is the program's own word; equal digests of the download and the seeder's source
  // show that the bytes arrived whole.
  EXPECT_EQ(sha256(downloads() / "concert.flac"), sha256(f.seedDir / f.name));
  const auto state = savedState();
  // An ASSERT, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(state["items"].size(), 1u);
  EXPECT_EQ(state["items"][0]["status"], "completed");
}

TEST_F(Magnet, OpenTorrentFileStartsInTheDownloadFolder) {
  start();
  step("Ctrl+O");
  pressKey(Qt::Key_O, Qt::ControlModifier);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(waitFor("the torrent dialog is shown", [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(w);
      // The title and visibility pick out this dialog; for widgets of other types the cast gives
      // null.
      if (d && d->isVisible() && d->windowTitle() == "Open Torrent File") dialog = d;
    }
    return dialog != nullptr;
  }));
  EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), downloads());
  step("Escape closes the dialog");
  // Escape goes to the dialog only once its window has the focus.
  focusWindowOf(dialog);
  pressKey(Qt::Key_Escape);
  ASSERT_TRUE(waitFor("the dialog closes", [&] { return !dialog->isVisible(); }));
  // Leaving the dialog without a choice adds no download.
  EXPECT_EQ(rowCount(), 0);
}

}  // namespace
}  // namespace zelto::test
