// test-bus: private
// Quitting in the middle of downloads and starting again, twice (Quit with its confirmation,
// then SIGTERM from a session that ends), until every file is complete and byte for byte what
// the server has. A setting changed in the first run is still there in the last.
#include <signal.h>

#include <QToolButton>

#include "Journey.hpp"
#include "components/Stepper.hpp"
#include "shell/Windows.hpp"
#include "views/SettingsView.hpp"

namespace zelto::test {
namespace {

class QuitAndRestart : public Journey {
 protected:
  SettingsWindow& openSettings() {
    step("Ctrl+, opens Settings");
    focusWindowOf(&ui().mainWindow());
    pressKey(Qt::Key_Comma, Qt::ControlModifier);
    SettingsWindow& w = ui().settingsWindow();
    EXPECT_TRUE(waitFor("Settings is shown",
                        [&] { return w.isVisible() && QApplication::activeWindow() == &w; }));
    return w;
  }
  Stepper* connectionsStepper(SettingsWindow& w) {
    auto* settings = w.findChild<SettingsView*>();
    return settings ? settings->connectionsStepper() : nullptr;
  }
  // Every download has some of its bytes and none has all.
  bool allUnderway() const {
    const auto& items = manager().items();
    return items.size() == 3 && std::all_of(items.begin(), items.end(), [](const auto& i) {
             return i->status() == DownloadStatus::downloading && i->receivedBytes() > 0;
           });
  }
};

TEST_F(QuitAndRestart, DownloadsCutTwiceFinishWithEveryFileIntact) {
  std::map<std::string, std::string> sha;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "season-" + std::to_string(i + 1) + ".mkv";
    sha[name] = web().addFile(name, 160'000'000, 300 + i);
  }

  // --- First run: a setting changed, three downloads, Quit.
  start();
  {
    SettingsWindow& w = openSettings();
    Stepper* connections = connectionsStepper(w);
    ASSERT_NE(connections, nullptr);
    ASSERT_EQ(connections->value(), 16);
    ASSERT_NO_FATAL_FAILURE(stepDownKeepingButtons(connections, 9));
    EXPECT_EQ(connections->captionLabel()->text(), "Connections per download: 9");
    step("Ctrl+W closes Settings");
    pressKey(Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(waitFor(
        "Settings closes", [&] { return !w.isVisible(); }, 10s));
    w.close();
  }
  QStringList adds;
  for (const auto& [name, _] : sha) {
    adds << "zelto://add?url=" + QString::fromUtf8(QUrl::toPercentEncoding(
                                     QString::fromStdString(web().url("steady", name))));
  }
  const Launch forward = secondLaunch(adds);
  EXPECT_EQ(forward.exitCode, 0) << forward.output.toStdString();
  ASSERT_TRUE(waitFor("all three are underway", [&] { return allUnderway(); }));
  const auto quitCode = runUntilQuit([&] {
    step("Ctrl+Q");
    pressKey(Qt::Key_Q, Qt::ControlModifier);
    QMessageBox* confirm = nullptr;
    if (!waitFor("the quit confirmation is shown",
                 [&] { return (confirm = messageBoxSaying("Quit Zelto?")) != nullptr; })) {
      return;
    }
    EXPECT_EQ(confirm->informativeText(),
              "3 downloads are in progress. They will resume next time you open Zelto.");
    clickButton(confirm, "Quit");
  });
  ASSERT_EQ(quitCode, std::optional<int>(0));
  {
    const auto state = savedState();
    ASSERT_EQ(state["items"].size(), 3u);
    EXPECT_EQ(state["connectionsPerDownload"], 9);
    for (const auto& item : state["items"]) {
      EXPECT_EQ(item["status"], "queued") << "to resume next time";
      EXPECT_GT(item["receivedBytes"].get<int64_t>(), 0);
    }
  }

  // --- Second run: the downloads go on, and the session ends.
  start();
  ASSERT_TRUE(waitFor("all three are underway again", [&] { return allUnderway(); }));
  ASSERT_EQ(runUntilQuit([] { ::raise(SIGTERM); }), std::optional<int>(0));

  // --- Third run: the setting is kept, and the downloads go to the end.
  start();
  {
    SettingsWindow& w = openSettings();
    Stepper* connections = connectionsStepper(w);
    ASSERT_NE(connections, nullptr);
    EXPECT_EQ(connections->value(), 9);
    step("Escape closes Settings");
    pressKey(Qt::Key_Escape);
    EXPECT_TRUE(waitFor(
        "Settings closes", [&] { return !w.isVisible(); }, 10s));
    w.close();
  }
  ASSERT_TRUE(waitFor(
      "every download completes",
      [&] {
        return rowCount() == 3 && statusOf("season-1.mkv") == "Completed" &&
               statusOf("season-2.mkv") == "Completed" && statusOf("season-3.mkv") == "Completed";
      },
      300s));
  for (const auto& [name, digest] : sha) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sha256(downloads() / name), digest);
  }
  // Nothing is left of the interrupted transfers, and no second copy was made.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"season-1.mkv", "season-2.mkv", "season-3.mkv"}));
}

}  // namespace
}  // namespace zelto::test
