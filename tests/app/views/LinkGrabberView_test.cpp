// The add-links sheet on the real model: what shows and what is enabled for the links typed
// or dropped, the link rows, the keys, the folder check, late drop answers and quitting.
#include "views/LinkGrabberView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "UiDialogFixture.hpp"
#include "components/ElidedLabel.hpp"
#include "components/Icons.hpp"
#include "components/Stepper.hpp"
#include "components/Theme.hpp"
#include "views/LinkList.hpp"
#include "views/LinksEditor.hpp"

// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace zelto::test {
namespace {

// The name is percent-encoded, so the row title "Big Movie" checked further down is the decoded
// form.
const std::string magnet =
    "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Big%20Movie";

class LinkGrabberViewTest : public UiDialogFixture {
 protected:
  // Opens the sheet as the main window would for a request with this text.
  LinkGrabberView* openSheet(const std::string& text) {
    // The request must be in the model before the sheet is built, because the constructor call
    // below reads *model->grabber(). A fresh id keeps two requests with the same text apart.
    model->setGrabber(LinkGrabberRequest{Uuid::random(), text});
    // The lambda reads `writable` whenever the sheet asks, so a test sets the answer through the
    // member. The returned pointer dangles once the sheet has closed and its deferred deletion has
    // run.
    auto* sheet = new LinkGrabberView(*facade, chooseFolder(), *model->grabber(), window.get(),
                                      [this](const std::filesystem::path&) { return writable; });
    sheet->open();
    // Keyboard focus in Qt belongs to the active window, so the key tests depend on this call.
    QApplication::setActiveWindow(sheet);
    pump();
    return sheet;
  }

  void typeInto(QWidget* w, const QString& text) { QTest::keyClicks(w, text); }

  // split() keeps empty parts, so a trailing line break shows up as a last empty string: "a\n"
  // gives {"a", ""}.
  std::vector<std::string> editorLines(LinkGrabberView* s) {
    std::vector<std::string> out;
    for (const auto& l : s->editor()->toPlainText().split(QLatin1Char('\n'))) {
      out.push_back(l.toStdString());
    }
    return out;
  }

  bool writable = true;
};

TEST_F(LinkGrabberViewTest, WhatShowsForTheLinks) {
  // An empty `checksum` leaves the field untouched. `sha` is whether the row shows and
  // `shaEnabled` whether its field takes input; they differ with no links, where the row shows but
  // the field is off. `add` is expected of both add buttons.
  struct Case {
    std::string name;
    std::string text;
    bool dropTorrent;
    std::string checksum;
    bool placeholder;
    QString count, selected;
    bool connections;
    QString caption;
    bool mirrors, sha, shaEnabled, checksumError, add;
  };
  // A selected magnet or torrent hides the mirrors and checksum rows and changes the caption to
  // "per HTTP download". The connections row goes only when a torrent stands alone. "abc" is no
  // valid checksum, so it shows the error and blocks adding, though a good link is selected.
  const std::vector<Case> cases = {
      {"no links", "", false, "", true, "0 links detected", "0 selected", true, "16 per download",
       true, true, false, false, false},
      {"one https link", "see https://h.test/a.zip", false, "", false, "1 link detected",
       "1 selected", true, "16 per download", true, true, true, false, true},
      {"https and a magnet", "https://h.test/a.zip " + magnet, false, "", false, "2 links detected",
       "2 selected", true, "16 per HTTP download", false, false, false, false, true},
      {"a dropped torrent alone", "", true, "", false, "1 link detected", "1 selected", false,
       "16 per HTTP download", false, false, false, false, true},
      {"an invalid checksum", "https://h.test/a.zip", false, "abc", false, "1 link detected",
       "1 selected", true, "16 per download", true, true, true, true, false},
  };
  // Bencode for a dictionary whose "info" holds one entry, "name" with the value "x".
  auto torrent = scratch.write("a.torrent", "d4:infod4:name1:xee");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* s = openSheet(c.text);
    if (c.dropTorrent) {
      QMimeData files;
      files.setUrls({QUrl::fromLocalFile(QString::fromStdString(torrent.string()))});
      // In a scroll area the viewport is the widget that receives drags, so the event goes there
      // and not to the editor. The intake answers later, hence the pump before anything is
      // checked.
      EXPECT_TRUE(drop(s->editor()->viewport(), &files));
      pump();
    }
    if (!c.checksum.empty()) typeInto(s->checksumField(), QString::fromStdString(c.checksum));
    // isVisibleTo(s) asks whether the widget would show if the sheet did, so the answer does not
    // depend on the sheet really being on screen.
    EXPECT_EQ(s->placeholder()->isVisibleTo(s), c.placeholder);
    EXPECT_EQ(s->countLabel()->text(), c.count);
    EXPECT_EQ(s->selectedLabel()->text(), c.selected);
    EXPECT_EQ(s->isConnectionsRowShown(), c.connections);
    EXPECT_EQ(s->connectionsStepper()->captionLabel()->text(), c.caption);
    EXPECT_EQ(s->isMirrorsRowShown(), c.mirrors);
    EXPECT_EQ(s->isChecksumRowShown(), c.sha);
    EXPECT_EQ(s->checksumField()->isEnabled(), c.shaEnabled);
    EXPECT_EQ(s->checksumError()->isVisibleTo(s), c.checksumError);
    if (c.checksumError) {
      EXPECT_EQ(s->checksumError()->palette().color(QPalette::WindowText),
                Theme::color(ColorRole::red));
    }
    EXPECT_EQ(s->addPausedButton()->isEnabled(), c.add);
    EXPECT_EQ(s->startButton()->isEnabled(), c.add);
    EXPECT_TRUE(s->cancelButton()->isEnabled());
    EXPECT_TRUE(s->openTorrentButton()->isEnabled());
    // Each case sets a new request, so the sheet of this one is closed and its events are run
    // first.
    s->reject();
    pump();
  }
}

// The fixed width and the filled start button that the pictures for review show.
TEST_F(LinkGrabberViewTest, WidthAndStartButtonFill) {
  auto* s = openSheet("https://h.test/a.zip");
  EXPECT_EQ(s->width(), 600);
  // The middle of the button's left padding, clear of its text.
  const QImage button = s->startButton()->grab().toImage();
  EXPECT_EQ(button.pixelColor(6, button.height() / 2), Theme::color(ColorRole::accent));
  // A switch to dark while the sheet is open: the dark accent.
  const QPalette before = QApplication::palette();
  QApplication::setPalette(Theme::darkPalette());
  pump();
  const QImage dark = s->startButton()->grab().toImage();
  EXPECT_EQ(dark.pixelColor(6, dark.height() / 2),
            Theme::color(ColorRole::accent, Theme::darkPalette()));
  QApplication::setPalette(before);
  pump();
}

TEST_F(LinkGrabberViewTest, LinkRowsAndTicks) {
  auto* s = openSheet("https://h.test/files/%3Cb%3Ex.zip " + magnet);
  LinkListModel* rows = s->linkModel();
  ASSERT_EQ(rows->rowCount(), 2);
  // Reads the model afresh on each call, so the same expression shows a tick before and after it
  // changes.
  auto at = [&](int row, int role) { return rows->index(row).data(role); };
  // The magnet comes first.
  EXPECT_EQ(at(0, LinkListModel::SymbolRole).toString(), "point.3.connected.trianglepath.dotted");
  EXPECT_EQ(at(0, Qt::DisplayRole).toString(), "Big Movie");
  EXPECT_TRUE(at(0, LinkListModel::MagnetRole).toBool());
  EXPECT_EQ(at(0, LinkListModel::HostRole).toString(), "");
  // Tool tips can be read as rich text, so the link is expected escaped: the "&" before "dn" has
  // to appear as "&amp;".
  EXPECT_TRUE(
      at(0, Qt::ToolTipRole).toString().contains(QString::fromStdString(magnet).toHtmlEscaped()));

  // A name with markup is painted as it stands.
  EXPECT_EQ(at(1, LinkListModel::SymbolRole).toString(), "archivebox");
  EXPECT_EQ(at(1, Qt::DisplayRole).toString(), "<b>x.zip");
  EXPECT_FALSE(at(1, LinkListModel::MagnetRole).toBool());
  EXPECT_EQ(at(1, LinkListModel::HostRole).toString(), "h.test");

  // A click anywhere on a row flips its tick: unticking the magnet brings back the HTTP-only
  // options, and an edit of the text keeps the tick.
  QListView* list = s->linkList();
  // The click lands a quarter of the row's width right of its centre: in a row 400 wide at x =
  // 300, far from the left edge.
  const QRect first = list->visualRect(rows->index(0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    first.center() + QPoint(first.width() / 4, 0));
  EXPECT_FALSE(s->state().isChecked(rows->link(0)));
  EXPECT_EQ(at(0, Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(s->selectedLabel()->text(), "1 selected");
  EXPECT_TRUE(s->isMirrorsRowShown());
  // The edit changes the text and so the links have to be found again; two rows must remain, with
  // the magnet still first and still unticked.
  typeInto(s->editor(), " more text");
  ASSERT_EQ(rows->rowCount(), 2);
  EXPECT_EQ(at(0, Qt::CheckStateRole).toInt(), Qt::Unchecked);
  list->setFocus();
  list->setCurrentIndex(rows->index(0));
  QTest::keyClick(list->viewport(), Qt::Key_Space);
  EXPECT_TRUE(s->state().isChecked(rows->link(0)));
}

// Thousands of pasted links are rows of a list, painted as they scroll into view: the sheet
// builds no widget per link.
TEST_F(LinkGrabberViewTest, SixThousandLinksAreRowsNotWidgets) {
  std::string text;
  // Every link has its own number, so none is a duplicate and the count must be exactly 6000.
  for (int i = 0; i < 6000; ++i) text += "https://h.test/f" + std::to_string(i) + ".bin\n";
  auto* s = openSheet(text);
  EXPECT_EQ(s->linkModel()->rowCount(), 6000);
  EXPECT_EQ(s->countLabel()->text(), "6000 links detected");
  // findChildren searches all levels. The bound leaves room for the sheet's own controls and still
  // fails if even a small share of the rows became widgets.
  EXPECT_LT(s->findChildren<QWidget*>().size(), 200);
  s->startButton()->click();
  pump();
  EXPECT_EQ(manager->items().size(), 6000u);
}

TEST_F(LinkGrabberViewTest, Keys) {
  // The editor has the focus on open; Return there is a line break, Ctrl+Return adds.
  auto* s = openSheet("https://h.test/a.zip");
  EXPECT_EQ(s->focusWidget(), s->editor());
  QTest::keyClick(s->editor(), Qt::Key_Return);
  EXPECT_EQ(editorLines(s), (std::vector<std::string>{"https://h.test/a.zip", ""}));
  // Return in the checksum field adds nothing either.
  s->checksumField()->setFocus();
  // QDialog hands a Return that a line edit leaves unhandled to its default button. No download
  // and no folder question may result, from the main key or the keypad's.
  QTest::keyClick(s->checksumField(), Qt::Key_Return);
  QTest::keyClick(s->checksumField(), Qt::Key_Enter);
  pump();
  EXPECT_TRUE(manager->items().empty());
  EXPECT_EQ(foldersAsked, 0);
  ASSERT_TRUE(model->grabber());

  // A QPointer turns null when its object is destroyed, which is how closing is detected. After
  // the pump `s` itself must not be used.
  QPointer<LinkGrabberView> sheet(s);
  QTest::keyClick(s->editor(), Qt::Key_Return, Qt::ControlModifier);
  pump();
  EXPECT_EQ(manager->items().size(), 1u);
  EXPECT_TRUE(sheet.isNull());
  EXPECT_FALSE(model->grabber());

  // Ctrl+Enter (the keypad's) adds as well.
  sheet = openSheet("https://h.test/b.zip");
  QTest::keyClick(sheet->editor(), Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  pump();
  EXPECT_EQ(manager->items().size(), 2u);
  EXPECT_TRUE(sheet.isNull());

  // Escape closes, adding nothing and keeping the offered clipboard links.
  model->clipboard().setLinks({url("https://h.test/c.zip")});
  sheet = openSheet("https://h.test/c.zip");
  QTest::keyClick(sheet->editor(), Qt::Key_Escape);
  pump();
  EXPECT_TRUE(sheet.isNull());
  EXPECT_FALSE(model->grabber());
  EXPECT_EQ(manager->items().size(), 2u);
  EXPECT_EQ(model->clipboard().links().size(), 1u);
}

TEST_F(LinkGrabberViewTest, AddingClosesAndHandsOver) {
  model->clipboard().setLinks({url("https://h.test/a.iso")});
  auto* s = openSheet("https://h.test/a.iso https://h.test/b.iso");
  QPointer<LinkGrabberView> sheet(s);
  // One step down from the 16 shown at first, so both items must carry 15 connections.
  QTest::mouseClick(s->connectionsStepper()->downButton(), Qt::LeftButton);
  QTest::mouseClick(s->addPausedButton(), Qt::LeftButton);
  pump();
  EXPECT_TRUE(sheet.isNull());
  ASSERT_EQ(manager->items().size(), 2u);
  for (const auto& item : manager->items()) {
    EXPECT_EQ(item->status(), DownloadStatus::paused);
    EXPECT_EQ(item->connections(), 15);
  }
  EXPECT_TRUE(model->clipboard().links().empty());
  EXPECT_FALSE(model->grabber());
}

TEST_F(LinkGrabberViewTest, AFolderThatFailsItsCheckKeepsTheSheet) {
  scratch.write("a-file", "x");
  struct Case {
    std::string name;
    std::filesystem::path folder;
    bool writable;
  };
  // The first two cases leave the writability check answering yes, so their refusal has to come
  // from the path itself. The last uses the fixture's download folder and is refused by the check
  // alone.
  const std::vector<Case> cases = {
      {"missing", scratch / "missing", true},
      {"a file", scratch / "a-file", true},
      {"refused by the writability check", dl(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writable = c.writable;
    auto* s = openSheet("https://h.test/a.iso");
    QPointer<LinkGrabberView> sheet(s);
    QTest::mouseClick(s->chooseButton(), Qt::LeftButton);
    EXPECT_EQ(folderOpenedAt, dlUrl());
    answerFolder(c.folder);
    // The label may show a shortened path, so the full text is compared. A bad folder is still
    // taken over here; the error is looked for after the start button is clicked.
    EXPECT_EQ(s->folderLabel()->fullText(), QString::fromStdString(c.folder.string()));
    QTest::mouseClick(s->startButton(), Qt::LeftButton);
    pump();
    // The lines below use `s`, which would dangle if the sheet had closed, so a failure must end
    // the test here.
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(s->errorLabel()->isVisibleTo(s));
    EXPECT_EQ(s->errorLabel()->text(),
              "Choose an existing folder you have permission to write to.");
    EXPECT_EQ(s->editor()->toPlainText(), "https://h.test/a.iso");
    EXPECT_TRUE(manager->items().empty());
    s->reject();
    pump();
  }
}

TEST_F(LinkGrabberViewTest, Drops) {
  auto* s = openSheet("");
  // The "x" leaves a line without a break at its end, so the dropped link has to start a new one.
  // As "x" is no link, the count stays at one.
  typeInto(s->editor(), "x");
  QMimeData text;
  text.setText(QStringLiteral("https://h.test/dropped.iso"));
  EXPECT_TRUE(drop(s->editor()->viewport(), &text));
  pump();
  EXPECT_EQ(s->editor()->toPlainText(), "x\nhttps://h.test/dropped.iso");
  EXPECT_EQ(s->countLabel()->text(), "1 link detected");

  auto notes = scratch.write("notes.txt", "hello");
  QMimeData file;
  file.setUrls({QUrl::fromLocalFile(QString::fromStdString(notes.string()))});
  EXPECT_TRUE(drop(s->editor()->viewport(), &file));
  pump();
  EXPECT_EQ(s->errorLabel()->text(), "Only .torrent files can be opened as local downloads.");
  EXPECT_TRUE(s->errorLabel()->isVisibleTo(s));

  // The sheet closes before the intake answers: the answers find nothing to write into.
  auto torrent = scratch.write("late.torrent", "d4:infod4:name1:xee");
  // Allocated on the heap so that it can be deleted straight after the drop. Whatever the intake
  // does later has to rest on its own copies.
  auto* late = new QMimeData;
  late->setUrls({QUrl::fromLocalFile(QString::fromStdString(torrent.string())),
                 QUrl(QStringLiteral("https://h.test/late.iso"))});
  EXPECT_TRUE(drop(s->editor()->viewport(), late));
  delete late;
  QPointer<LinkGrabberView> sheet(s);
  s->reject();
  // Runs the pending deletions and no other posted events, so the sheet is gone before the later
  // pump lets the answers arrive.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(sheet.isNull());
  pump();
  EXPECT_TRUE(manager->items().empty());
}

TEST_F(LinkGrabberViewTest, WhileTerminatingOnlyOpeningAndAddingAreOff) {
  auto* s = openSheet("https://h.test/a.iso");
  model->setTerminating(true);
  pump();
  EXPECT_FALSE(s->openTorrentButton()->isEnabled());
  EXPECT_FALSE(s->addPausedButton()->isEnabled());
  EXPECT_FALSE(s->startButton()->isEnabled());
  EXPECT_TRUE(s->cancelButton()->isEnabled());
  EXPECT_TRUE(s->chooseButton()->isEnabled());
  EXPECT_TRUE(s->editor()->isEnabled());
  EXPECT_TRUE(s->linkList()->isEnabled());
  // The shortcut does not pass through the disabled buttons, so it needs its own refusal; the
  // empty item list at the end proves it.
  QTest::keyClick(s->editor(), Qt::Key_Return, Qt::ControlModifier);

  QMimeData text;
  text.setText(QStringLiteral("https://h.test/b.iso"));
  // Dropped text only edits the links, so it is still taken while quitting and the count rises to
  // two.
  EXPECT_TRUE(drop(s->editor()->viewport(), &text));
  pump();
  EXPECT_EQ(s->countLabel()->text(), "2 links detected");
  EXPECT_TRUE(manager->items().empty());
}

TEST_F(LinkGrabberViewTest, ARequestClearedElsewhereClosesTheSheet) {
  QPointer<LinkGrabberView> sheet(openSheet("https://h.test/a.iso"));
  // The model's side drops the request and no button of the sheet is used, so the sheet has to
  // notice the change and close itself.
  model->setGrabber(std::nullopt);
  pump();
  EXPECT_TRUE(sheet.isNull());
}

}  // namespace
}  // namespace zelto::test
