// The clipboard and the file dialogs on the offscreen platform.
#include "shell/DesktopPorts.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QTest>

#include "QtWait.hpp"
#include "ScratchDir.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

TEST(QtPasteboard, CountsEveryChangeAndReadsBackItsOwnCopies) {
  QtPasteboard pasteboard;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  // The counter is only compared with an earlier reading, so nothing here depends on its absolute
  // value or on whether clear() moved it.
  int64_t start = pasteboard.changeCount();
  // A cleared clipboard reads as nullopt, not as an empty string.
  EXPECT_EQ(pasteboard.text(), std::nullopt);

  // Written straight to QClipboard, past the pasteboard object, so a counter fed only by its own
  // setText() would miss it.
  clipboard->setText("https://h.test/a.zip");  // another program copies
  EXPECT_GT(pasteboard.changeCount(), start);
  EXPECT_EQ(pasteboard.text(), "https://h.test/a.zip");

  int64_t before = pasteboard.changeCount();
  EXPECT_TRUE(pasteboard.setText("magnet:?xt=urn:btih:1"));
  EXPECT_GT(pasteboard.changeCount(), before) << "Zelto's own copies count as changes";
  EXPECT_EQ(clipboard->text(), "magnet:?xt=urn:btih:1");
  EXPECT_EQ(clipboard->text(QClipboard::Selection), "") << "never the X11 selection";
}

class FileDialogs : public ::testing::Test {
 protected:
  test::ScratchDir dir;
};

TEST_F(FileDialogs, TheTorrentDialogOffersTorrentFilesAndAnswersOnlyOnAccept) {
  // The contents are the smallest bencoded dictionary with an "info" key: "d" opens it, "4:info"
  // is the key, "de" an empty dictionary as its value, "e" the end.
  fs::path a = dir.write("a.torrent", "d4:infodee");
  fs::path b = dir.write("b.TORRENT", "d4:infodee");
  TorrentFileChooser chooser;
  // The test drives the QFileDialog object itself through selectFile() and accept(), which needs
  // Qt's own widget dialog.
  chooser.setNativeDialogs(false);
  std::vector<std::vector<Url>> answers;
  chooser.chooseTorrents(dir.path(),
                         [&](std::vector<Url> urls) { answers.push_back(std::move(urls)); });
  QFileDialog* d = chooser.dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Open Torrent File");
  EXPECT_EQ(d->labelText(QFileDialog::Accept), "Open");
  EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_EQ(d->nameFilters(), QStringList{"Torrent files (*.torrent *.TORRENT)"});
  EXPECT_EQ(d->parentWidget(), nullptr) << "no window is active";
  EXPECT_TRUE(d->isVisible()) << "open() returned without waiting for an answer";
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(d->directory().absolutePath().toStdString(), dir.path().string());
  // Qt splits several names in one string at their quotes; without them the text would be taken as
  // a single file name.
  d->selectFile("\"a.torrent\" \"b.TORRENT\"");
  // QFileDialog overrides accept() as a protected member, while in QDialog it is public, hence the
  // cast.
  static_cast<QDialog*>(d)->accept();
  test::drainEvents();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (std::vector<Url>{Url::fromFilePath(a), Url::fromFilePath(b)}));

  chooser.chooseTorrents(dir.path(),
                         [&](std::vector<Url> urls) { answers.push_back(std::move(urls)); });
  // The dialog is fetched again because d came from the first, already answered request.
  chooser.dialog()->reject();
  test::drainEvents();
  EXPECT_EQ(answers.size(), 1u) << "a cancel calls nothing";
}

TEST_F(FileDialogs, TheFolderDialogStartsAtTheCurrentFolderOnTheActiveWindow) {
  fs::create_directories(dir / "start" / "inner");
  QMainWindow window;
  window.show();
  window.activateWindow();
  // The dialog takes the window active at the time of choose() as its parent, so activation has to
  // finish first. Without an active window the parent is null, as in the torrent test.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  FolderChooser chooser;
  chooser.setNativeDialogs(false);
  std::vector<fs::path> chosen;
  chooser.choose(dir / "start", [&](fs::path p) { chosen.push_back(std::move(p)); });
  QFileDialog* d = chooser.dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Choose Download Folder");
  EXPECT_EQ(d->labelText(QFileDialog::Accept), "Choose");
  EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(d->testOption(QFileDialog::ShowDirsOnly));
  EXPECT_EQ(d->directory().absolutePath().toStdString(), (dir / "start").string());
  EXPECT_EQ(d->parentWidget(), &window);
  EXPECT_EQ(d->windowModality(), Qt::WindowModal) << "a sheet on the active window";
  d->selectFile(QString::fromStdString((dir / "start" / "inner").string()));
  static_cast<QDialog*>(d)->accept();
  test::drainEvents();
  EXPECT_EQ(chosen, std::vector<fs::path>{dir / "start" / "inner"});
}

}  // namespace
}  // namespace zelto
