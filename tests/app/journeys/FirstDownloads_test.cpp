// test-bus: private
// A new user's first downloads: a paragraph of links pasted into the sheet and started, a link
// dropped on the window, each file as the server has it, and the names' tooltips whole.
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>

#include "Journey.hpp"
#include "components/Stepper.hpp"
#include "views/LinksEditor.hpp"

namespace zelto::test {
namespace {

// Adds nothing to Journey; it gives the suite its own name for TEST_F.
class FirstDownloads : public Journey {};

// QToolTip gives no access to its widget, so the label is looked up by the object name Qt sets on
// it. A hidden one counts as absent, which makes the result usable as a wait condition.
QLabel* shownToolTip() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible()) {
      return qobject_cast<QLabel*>(w);
    }
  }
  return nullptr;
}

TEST_F(FirstDownloads, APastedParagraphOfLinksIsReviewedStartedAndDownloaded) {
  struct File {
    std::string name;
    std::string location;
    int64_t size;
    std::string sha;
  };
  std::vector<File> files = {
      {"report.pdf", "files", 3'000'000, ""},
      {"slides.bin", "paced", 60'000'000, ""},
      {"data set.csv", "files", 12'345'678, ""},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    // The hash of the served content is kept, to be compared with the file on disk at the end.
    files[i].sha = web().addFile(files[i].name, files[i].size, 100 + i);
  }
  auto link = [&](const File& f) {
    std::string name = f.name;
    // A raw space would end the link in running text, so "data set.csv" is pasted as
    // "data%20set.csv". One replacement is enough, as no name here has more than one space.
    if (auto sp = name.find(' '); sp != std::string::npos) name.replace(sp, 1, "%20");
    return web().url(f.location, name);
  };
  // Four links, of which three are distinct. A comma and a full stop follow two of them directly
  // and must not become part of the address.
  const QString paragraph = QString::fromStdString(
      "Hi! The files for Monday's review: " + link(files[0]) + ", the slides at " + link(files[1]) +
      ".\nThe raw numbers are here: " + link(files[2]) + " (and " + link(files[0]) +
      " once more, in case).");

  start();
  EXPECT_EQ(view().page(), MainView::emptyPage);

  step("Ctrl+N opens the sheet");
  pressKey(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(waitFor("the sheet is shown", [&] { return sheet() && sheet()->isVisible(); }));
  LinkGrabberView* s = sheet();
  step("pasting the paragraph");
  paste(s->editor(), paragraph);
  // Three rows, not four: the repeated link is folded into its first appearance.
  ASSERT_TRUE(waitFor("the links are detected", [&] { return s->linkModel()->rowCount() == 3; }));
  EXPECT_EQ(s->countLabel()->text(), "3 links detected");
  EXPECT_EQ(s->selectedLabel()->text(), "3 selected");
  EXPECT_TRUE(s->startButton()->isEnabled());
  ASSERT_TRUE(s->isConnectionsRowShown());
  ASSERT_EQ(s->connectionsStepper()->value(), 16);
  // A fatal assertion inside a helper returns only from that helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(stepDownKeepingButtons(s->connectionsStepper(), 8));
  EXPECT_EQ(s->connectionsStepper()->captionLabel()->text(), "8 per download");

  step("Start Downloads");
  click(s->startButton());
  // The pointer s is not used past this point, since the sheet it refers to has closed.
  ASSERT_TRUE(waitFor("the sheet closes", [&] { return !sheet(); }));
  ASSERT_TRUE(waitFor("three rows are listed", [&] { return rowCount() == 3; }));
  EXPECT_EQ(view().page(), MainView::tablePage);
  // The new downloads are what the person looks at.
  EXPECT_EQ(selectedRowCount(), 3);

  ASSERT_TRUE(waitFor("every download completes", [&] {
    for (const auto& f : files) {
      if (statusOf(QString::fromStdString(f.name)) != "Completed") return false;
    }
    return true;
  }));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // A row can read "Completed" over wrong bytes, so the content is checked too. The file with a
    // space in its link must be saved under its plain name to be found here.
    EXPECT_EQ(sha256(downloads() / f.name), f.sha);
  }

  // The name's tooltip shows the link as one piece.
  const int row = rowNamed("slides.bin");
  ASSERT_GE(row, 0);
  DownloadTable& t = table();
  const QRect cellRect = t.visualRect(t.model()->index(row, DownloadListModel::name));
  // Sent to the viewport because item views handle tooltips there, with the position in viewport
  // coordinates. The global position tells Qt where to place the tip.
  QHelpEvent hover(QEvent::ToolTip, cellRect.center(),
                   t.viewport()->mapToGlobal(cellRect.center()));
  QApplication::sendEvent(t.viewport(), &hover);
  ASSERT_TRUE(waitFor("the name's tooltip is shown", [&] { return shownToolTip() != nullptr; }));
  QLabel* tip = shownToolTip();
  const QString url = QString::fromStdString(link(files[1]));
  EXPECT_TRUE(tip->text().contains(url)) << tip->text().toStdString();
  // Less than two line heights means that the text takes a single line.
  EXPECT_LT(tip->height(), 2 * tip->fontMetrics().lineSpacing())
      << "the link is broken over lines: " << tip->text().toStdString();

  const auto state = savedState();
  ASSERT_TRUE(state.is_object());
  // The saved state must agree with the table: the repeated link left no fourth entry.
  ASSERT_EQ(state["items"].size(), 3u);
  for (const auto& item : state["items"]) EXPECT_EQ(item["status"], "completed");
}

TEST_F(FirstDownloads, ALinkDroppedOnTheWindowOpensTheSheetWithIt) {
  const std::string sha = web().addFile("dropped.iso", 8'000'000, 7);
  start();
  auto* data = new QMimeData;
  const QString url = QString::fromStdString(web().url("files", "dropped.iso"));
  // The same link goes in as a URL and as text, as a browser may offer both, and the sheet must
  // still list it once.
  data->setUrls({QUrl(url)});
  data->setText(url);
  MainView& v = view();
  const QPoint at = v.rect().center();
  step("dropping a link from a browser");
  // The enter event comes before the drop, as in a real drag, and accepting it is how the window
  // says that it takes this data.
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&v, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&v, &drop);
  // Drag events only borrow the mime data, so it is freed here, after both have been handled.
  delete data;
  ASSERT_TRUE(waitFor("the sheet is shown", [&] { return sheet() && sheet()->isVisible(); }));
  ASSERT_EQ(sheet()->linkModel()->rowCount(), 1);
  EXPECT_EQ(sheet()->countLabel()->text(), "1 link detected");

  step("Ctrl+Return starts it");
  // Starts the download from the keyboard, with no click on the sheet.
  pressKey(Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(
      waitFor("the download completes", [&] { return statusOf("dropped.iso") == "Completed"; }));
  EXPECT_EQ(sha256(downloads() / "dropped.iso"), sha);
}

}  // namespace
}  // namespace zelto::test
