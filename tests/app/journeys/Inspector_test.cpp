// test-bus: private
// Watching a download in the inspector from its first byte to its last, at the rate a local
// server gives, with its connections changed in the pane during a pause: the pane follows it
// throughout and the window keeps answering.
#include <QLabel>
#include <QUrl>

#include "Journey.hpp"
#include "components/EmptyState.hpp"
#include "components/Stepper.hpp"
#include "components/WrapText.hpp"
#include "views/InspectorView.hpp"
#include "views/ThroughputChart.hpp"

namespace zelto::test {
namespace {

class Inspector : public Journey {};

QString addLink(const std::string& url) {
  return "zelto://add?url=" +
         QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(url)));
}

TEST_F(Inspector, FollowsAForwardedDownloadFromItsFirstByteToTheEnd) {
  const std::string sha = web().addFile("video.mkv", 320'000'000, 42);
  start();
  step("Ctrl+I shows the inspector");
  pressKey(Qt::Key_I, Qt::ControlModifier);
  ASSERT_TRUE(
      waitFor("the inspector is shown", [&] { return view().inspectorPane()->isVisible(); }));
  auto* inspectorView = view().inspectorPane()->findChild<InspectorView*>();
  ASSERT_NE(inspectorView, nullptr);
  EXPECT_EQ(inspectorView->currentWidget(), static_cast<QWidget*>(inspectorView->placeholder()));

  // The link comes from another launch, as a browser hands it over.
  step("a second launch forwards the link");
  const Launch forward = secondLaunch({addLink(web().url("paced", "video.mkv"))});
  EXPECT_EQ(forward.exitCode, 0) << forward.output.toStdString();
  ASSERT_TRUE(waitFor("the inspector shows the new download", [&] {
    auto* i = inspectorView->inspector();
    return i && i->isVisible() && i->nameText()->toPlainText() == "video.mkv";
  }));
  DownloadInspector* inspector = inspectorView->inspector();

  // What the pane says while the bytes arrive: every percent it shows, in order.
  std::vector<QString> percents;
  bool sawRateTicks = false;
  auto watch = [&] {
    const QString p = inspector->percentLabel()->text();
    if (percents.empty() || percents.back() != p) percents.push_back(p);
    for (const QString& tick : inspector->throughput()->tickLabels()) {
      sawRateTicks |= tick.endsWith("MB/s");
    }
  };
  ASSERT_EQ(manager().items().size(), 1u);
  const auto item = manager().items().front();
  ASSERT_TRUE(waitFor("a tenth is in", [&] {
    watch();
    return item->totalBytes() && item->receivedBytes() * 10 > *item->totalBytes();
  }));

  // Fewer connections, set in the pane while the download is paused, as its note asks.
  step("Space pauses it");
  clickRow(rowNamed("video.mkv"));
  pressKey(Qt::Key_Space);
  Stepper* connections = inspector->connectionsStepper();
  ASSERT_TRUE(waitFor("its connections can be edited", [&] {
    watch();
    return statusOf("video.mkv") == "Paused" && connections->isEnabled();
  }));
  ASSERT_EQ(connections->value(), 16);
  ASSERT_NO_FATAL_FAILURE(stepDownKeepingButtons(connections, 9));
  EXPECT_EQ(connections->captionLabel()->text(), "9 connections");
  step("Space resumes it");
  pressKey(Qt::Key_Space);

  ASSERT_TRUE(waitFor("the download completes", [&] {
    watch();
    return statusOf("video.mkv") == "Completed";
  }));
  EXPECT_EQ(inspectorView->inspector(), inspector) << "the same download kept its inspector";
  EXPECT_GE(percents.size(), 4u) << "the percent moved as the bytes came";
  EXPECT_TRUE(waitFor(
      "the pane shows all of it", [&] { return inspector->percentLabel()->text() == "100.0%"; },
      10s))
      << inspector->percentLabel()->text().toStdString();
  EXPECT_TRUE(sawRateTicks) << "the chart's scale reached the transfer's rate";
  EXPECT_EQ(sha256(downloads() / "video.mkv"), sha);
  const auto state = savedState();
  ASSERT_EQ(state["items"].size(), 1u);
  EXPECT_EQ(state["items"][0]["status"], "completed");
  EXPECT_EQ(state["items"][0]["connections"], 9);
}

}  // namespace
}  // namespace zelto::test
