// The application's decisions on launch, opened links and quitting, behind two small ports;
// the shell calls it from Qt events and implements the ports with widgets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Url.hpp"
#include "platform/Paths.hpp"

namespace zelto {

class AppModel;
class UserDefaults;

// The quit confirmation: "Quit Zelto?", answered later through `answer` (true: "Quit").
class Alert {
 public:
  virtual ~Alert() = default;
  virtual void confirmQuit(int64_t activeCount, std::function<void(bool quit)> answer) = 0;
  // Closes an open confirmation without calling its answer.
  virtual void closeConfirmation() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual void exit() = 0;            // ends the event loop; the process then shuts down
  virtual void showMainWindow() = 0;  // shown and raised
  virtual bool anyWindowVisible() const = 0;
  // The tray icon is on screen now (not merely a tray on the desktop).
  virtual bool trayIconShown() const = 0;
};

// Launch arguments and forwarded lists as absolute URL texts: options (and the values of Qt's
// value-taking options) dropped, URLs kept when they parse, anything else a path made
// absolute against cwd.
std::vector<std::string> normalizeArguments(const std::vector<std::string>& args,
                                            const std::filesystem::path& cwd);

class AppDelegate {
 public:
  enum class QuitSource { action, lastWindow, signal, qtQuit };
  enum class State { running, confirming, quitting, ended };

  AppDelegate(UserDefaults& defaults, Alert& alert, Application& app);
  // Joins the manifest writer.
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void setModel(AppModel* model) { model_ = model; }
  AppModel* model() const { return model_; }
  State state() const { return state_; }

  // Writes the browser manifests on a background thread, shows the main window, starts the
  // model and opens the launch's own URLs.
  void didFinishLaunching(const Paths& paths, const std::vector<Url>& urls);
  // Torrent files first, then each other URL through the link handling; then the main window.
  // Nothing while terminating.
  void openUrls(const std::vector<Url>& urls);
  // The last window closed: quits unless the tray icon is shown, which is then the only way
  // back to the running program.
  void lastWindowClosed();
  // Every quit request: confirmation when downloads are active and a person asked, then the
  // termination protocol; the process ends only through Application::exit().
  void requestQuit(QuitSource source);
  // Waits for the background manifest writer.
  void joinBackgroundWork();

 private:
  void beginQuitting();
  void exitNow();

  UserDefaults& defaults_;
  Alert& alert_;
  Application& app_;
  AppModel* model_ = nullptr;
  State state_ = State::running;
  std::jthread installer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zelto
