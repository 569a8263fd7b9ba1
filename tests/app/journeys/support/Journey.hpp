// A journey: Zelto assembled as its process entry assembles it (the real manager and state
// file, the real windows, the desktop ports on the private session bus), shown on a private X
// server, driven through its windows as a person would, against a private nginx and, where a
// journey needs one, a loopback swarm. A watchdog fails the journey whenever the main thread
// does not turn its event loop for a second.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QString>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "HangWatchdog.hpp"
#include "LocalWeb.hpp"
#include "ScratchDir.hpp"
#include "bridge/Shortcuts.hpp"
#include "manager/DownloadManager.hpp"
#include "services/AppModel.hpp"
#include "shell/AssembledApp.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/ZeltoApp.hpp"
#include "views/DownloadListModel.hpp"
#include "views/DownloadTable.hpp"
#include "views/LinkGrabberView.hpp"
#include "views/LinkList.hpp"
#include "views/LinksEditor.hpp"
#include "views/MainView.hpp"

namespace zelto {
class Stepper;
}

namespace zelto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Journey : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // The nginx of this program, shared by its journeys.
  static LocalWeb& web();
  // Bounds on waits, stretched under AddressSanitizer; they only stop a journey that is stuck.
  static std::chrono::seconds bound(std::chrono::seconds normal);

  void SetUp() override;
  void TearDown() override;

  // --- The program ---------------------------------------------------------------------------
  // Claims the instance as the primary and builds what main() builds, with `links` as the
  // launch's own arguments; returns once the main window is shown. The watchdog runs from here.
  void start(const std::vector<std::string>& links = {});
  // What main() does after its loop: everything down in order, then the instance lock.
  void stop();
  bool isRunning() const { return app_ != nullptr; }
  // The event loop as main() runs it, with `action` in its first turn, until the quit protocol
  // ends it; then stop(). The exit code, or none when the program did not end in time.
  std::optional<int> runUntilQuit(const std::function<void()>& action,
                                  std::chrono::seconds limit = 120s);

  AssembledApp& app() const { return *app_; }
  ZeltoApp& ui() const { return app_->ui(); }
  MainView& view() const { return ui().scene().view(); }
  DownloadTable& table() const { return *view().table(); }
  AppModel& model() const { return app_->model(); }
  DownloadManager& manager() const { return app_->manager(); }

  // --- Time ----------------------------------------------------------------------------------
  // Names what the journey does now, for the watchdog's report.
  void step(const std::string& what);
  // Turns the event loop until `done`; false (with a failure naming `what`) past the bound or
  // once the watchdog saw a hang.
  [[nodiscard]] bool waitFor(const std::string& what, const std::function<bool()>& done,
                             std::chrono::seconds limit = 120s);

  // --- A person's hands ----------------------------------------------------------------------
  // What a window manager does on a click: the clicked window becomes the active one. Xvfb has
  // none, so nothing else would reactivate the main window after a dialog closed.
  void focusWindowOf(QWidget* widget);
  // A key to the widget that has the keyboard focus (the active window's, else the main window).
  void pressKey(Qt::Key key, Qt::KeyboardModifiers mods = {});
  void click(QWidget* widget);
  // The main toolbar's button of a command.
  void clickToolbar(Command command);
  // The button of a message box with this text.
  void clickButton(QMessageBox* box, const QString& text);
  void clickRow(int row, Qt::KeyboardModifiers mods = {});
  // A right click on a row: the menu it opens, or null.
  QMenu* openContextMenu(int row);
  // The entry of an open menu with this text, clicked.
  void chooseEntry(QMenu* menu, const QString& text);
  // The text on the clipboard, then Ctrl+V in the focused editor.
  void paste(QWidget* editor, const QString& text);
  // Clicks a stepper's down button until it shows `to`, and checks that its buttons stayed where
  // they were when the number lost a digit: the pointer would miss them otherwise.
  void stepDownKeepingButtons(Stepper* stepper, int64_t to);
  // A shown message box with this text, or null.
  static QMessageBox* messageBoxSaying(const QString& text);

  // --- What a person sees --------------------------------------------------------------------
  int rowCount() const;
  QString cell(int row, int column) const;
  QString cell(int row, int column, int role) const;
  // The row whose Name reads `name`, or -1.
  int rowNamed(const QString& name) const;
  QString statusOf(const QString& name) const;
  int selectedRowCount() const;
  LinkGrabberView* sheet() const;

  // --- A second launch of the built program ---------------------------------------------------
  struct Launch {
    int exitCode = -1;
    QString output;
  };
  // Started with this journey's environment; the loop turns while it runs.
  std::unique_ptr<QProcess> startSecondLaunch(const QStringList& args);
  Launch finish(QProcess& launch);
  Launch secondLaunch(const QStringList& args);

  // --- Files ---------------------------------------------------------------------------------
  fs::path downloads() const { return scratch / "home" / "Downloads"; }
  fs::path stateFile() const { return scratch / "data" / "Zelto" / "state.json"; }
  // The state file once the newest save is on disk (when the program runs).
  nlohmann::json savedState();
  // Writes a state file before start(), as an earlier run would have left it.
  void writeState(const ManagerState& state);
  // The SHA-256 of a file, computed off the main thread while the loop turns.
  std::string sha256(const fs::path& file);

  ScratchDir scratch;

 private:
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<AssembledApp> app_;
  std::unique_ptr<HangWatchdog> watchdog_;
  std::vector<std::string> hangs_;
};

}  // namespace zelto::test
