// The views on real parts: a download manager on scratch folders with scripted runners, the
// app model, its Qt bridge and the refresh pulse, fakes for the desktop seams, a manual clock,
// and the main view on top. Active states come from scripted runners, settled ones from
// add(start: false) and the setters.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "AppFakes.hpp"
#include "FakeCredentialStores.hpp"
#include "ScratchDir.hpp"
#include "ScriptedRunners.hpp"
#include "bridge/AppModelQt.hpp"
#include "bridge/DownloadCommands.hpp"
#include "bridge/QtMainExecutor.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/AnimationClock.hpp"
#include "services/AppModel.hpp"
#include "services/UserDefaults.hpp"
#include "views/InspectorView.hpp"
#include "views/MainView.hpp"

namespace zelto::test {

// Time moves only when the test says so.
class ManualClock : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() const override { return steady; }
  Date wallNow() const override { return wall; }
  void advance(double seconds) {
    steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    wall.sinceReferenceDate += seconds;
  }
  std::chrono::steady_clock::time_point steady{};
  Date wall = Date::now();  // items are stamped with the real time when added
};

class UiFixture : public ::testing::Test {
 protected:
  using ItemPtr = DownloadManager::ItemPtr;

  ScratchDir scratch;
  QtMainExecutor executor;
  std::shared_ptr<ScriptedRunnerFactory> runners = std::make_shared<ScriptedRunnerFactory>();
  std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
  ManualClock clock;
  UserDefaults defaults{UserDefaults::defaultFile(scratch / "config")};
  FakePasteboard pasteboard;
  FakeWorkspace workspace;
  FakeBadge badge;
  FakeNotifications notifications;
  FakeFileChooser chooser;
  MotionPreference motion;
  AnimationClock frames{[this] { return clock.wall.sinceReferenceDate; }};
  std::unique_ptr<DownloadManager> manager;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<AppModelQt> bridge;
  std::unique_ptr<RefreshPulse> pulse;
  std::unique_ptr<DownloadCommands> commands;  // the shell's, without its hooks
  std::unique_ptr<MainView> view;

  void TearDown() override;

  Paths paths() const;
  // Manager, model, bridge, pulse and commands (a state file written before is loaded).
  void startModel();
  // startModel() when needed, then the main view at 1100×680; shown unless told otherwise.
  MainView& makeView(bool show = true);
  // The inspector pane as the app fills it, shown ("showInspector" on).
  InspectorView& showInspector();
  // Posted events, then the bridge's flush and the pulse.
  void pump();
  bool waitUntil(const std::function<bool()>& done);

  // Before the model starts: a state file of `count` settled downloads "f<i>.bin" in the
  // downloads folder, each with the status `status(i)` gives. Returns the records written.
  std::vector<DownloadRecord> writeList(size_t count,
                                        const std::function<DownloadStatus(size_t)>& status);
  ItemPtr addItem(const std::string& link, bool start = false,
                  std::optional<std::string> name = std::nullopt);
  // A started download moved to `downloading` by its scripted runner (runner index n).
  ItemPtr addRunning(const std::string& link, const std::string& name, int64_t total,
                     int64_t received, double rate);
  std::shared_ptr<ScriptedRunner> runnerFor(size_t n) { return runners->runner(n); }
  static Url url(const std::string& text);

  // Table helpers, on proxy rows.
  QString cellText(int row, int column) const;
  int rowCount() const;
  QString nameAt(int row) const { return cellText(row, 0); }
  void clickRow(int row, Qt::KeyboardModifiers mods = {});
  void clickHeader(int column);
  void key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers mods = {});

  // Writes <$ZELTO_SCREENSHOTS>/<name>.png when that variable is set.
  static void grab(QWidget* widget, const QString& name);
  static QColor pixel(QWidget* widget, QPoint at);
};

}  // namespace zelto::test
