// test-bus: private
// Thousands of links at once: 6,000 pasted into the sheet and started while a second launch
// forwards one more, and 4,000 handed over by one launch. Every link is added once, every
// launch gets its answer, and the window keeps answering.
#include <QUrl>

#include "Journey.hpp"

namespace zelto::test {
namespace {

class ManyLinks : public Journey {
 protected:
  void SetUp() override {
    Journey::SetUp();
    // Slow and large: three run, the rest wait their turn, nothing finishes during the journey.
    web().addSparseFile("part.bin", 1'000'000'000);
  }

  std::vector<std::string> links(int n, const std::string& tag) const {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back(web().url("slow", "part.bin") + "?" + tag + "=" + std::to_string(i));
    return out;
  }

  static QString addLink(const std::string& url) {
    return "zelto://add?url=" +
           QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(url)));
  }

  size_t savedCount() {
    const auto state = savedState();
    return state.value("items", nlohmann::json::array()).size();
  }
};

TEST_F(ManyLinks, SixThousandPastedAndStartedWhileASecondLaunchForwardsOneMore) {
  constexpr int n = 6000;
  std::string text;
  for (const auto& l : links(n, "sheet")) text += l + "\n";
  web().addFile("extra.bin", 1'000'000, 3);

  start();
  step("Ctrl+N");
  pressKey(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(waitFor("the sheet is shown", [&] { return sheet() && sheet()->isVisible(); }));
  step("pasting 6,000 links");
  paste(sheet()->editor(), QString::fromStdString(text));
  ASSERT_TRUE(waitFor("the links are detected",
                      [&] { return sheet()->countLabel()->text() == "6000 links detected"; }));
  EXPECT_EQ(sheet()->selectedLabel()->text(), "6000 selected");

  int listChanges = 0;
  auto sub =
      manager().subscribeListChanges([&](const DownloadManager::ListChange&) { ++listChanges; });
  auto forward = startSecondLaunch({addLink(web().url("files", "extra.bin"))});
  step("Start Downloads with 6,000 links");
  click(sheet()->startButton());
  const Launch answered = finish(*forward);
  EXPECT_EQ(answered.exitCode, 0) << answered.output.toStdString();
  ASSERT_TRUE(waitFor("every link is listed", [&] { return rowCount() == n + 1; }));
  // One change for the sheet's links, one for the forwarded link.
  EXPECT_LE(listChanges, 2);
  EXPECT_GE(rowNamed("extra.bin"), 0);
  EXPECT_FALSE(sheet()) << "the sheet closed once its links were added";
  EXPECT_EQ(savedCount(), size_t(n + 1));
}

TEST_F(ManyLinks, FourThousandForwardedByOneLaunchAreAnsweredAndAddedOnce) {
  constexpr int n = 4000;
  start();
  QStringList args;
  for (const auto& l : links(n, "forwarded")) args << addLink(l);
  step("a second launch with 4,000 links");
  const Launch launch = secondLaunch(args);
  EXPECT_EQ(launch.exitCode, 0) << launch.output.toStdString();
  EXPECT_FALSE(launch.output.contains("did not answer")) << launch.output.toStdString();
  ASSERT_TRUE(waitFor("every link is listed", [&] { return rowCount() == n; }));
  // A launch answered is not repeated; a repeat would add nothing the list does not have.
  EXPECT_EQ(savedCount(), size_t(n));
}

}  // namespace
}  // namespace zelto::test
