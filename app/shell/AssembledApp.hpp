// What the primary process builds once it holds the instance lock and a QApplication exists:
// the desktop ports on the session bus, the manager on the real state file, the model, the
// windows, the quit path and the instance socket's listener, with the launch steps posted for
// the loop's first turn. The process entry and the end-to-end tests build it the same way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Paths.hpp"
#include "services/Ports.hpp"
#include "shell/SingleInstance.hpp"

namespace zelto {

class AppDelegate;
class AppModel;
class DesktopWorkspace;
class DBusNotifications;
class DesktopMotion;
class DownloadManager;
class LauncherBadge;
class QtMainExecutor;
class QtPasteboard;
class QuitConfirmation;
class SignalPipe;
class SingleInstance;
class TorrentFileChooser;
class TrayHost;
class UserDefaults;
class ZeltoApp;

// The application object's names, window icon and quit rule; once per QApplication.
void setUpApplication();

class AssembledApp {
 public:
  // `links` are the launch's own, as normalizeArguments gave them; `instance` is the claimed
  // primary, which outlives this.
  AssembledApp(const Paths& paths, SingleInstance& instance, const std::vector<std::string>& links);
  // The shutdown after the loop: listener and signals off, the manifest writer joined, then the
  // windows, the delegate, the model, the manager, the ports and the executor, in that order.
  ~AssembledApp();
  AssembledApp(const AssembledApp&) = delete;
  AssembledApp& operator=(const AssembledApp&) = delete;

  // The event loop, until the quit protocol ends it.
  int exec();

  ZeltoApp& ui() const { return *ui_; }
  AppModel& model() const { return *model_; }
  DownloadManager& manager() const { return *manager_; }
  AppDelegate& delegate() const { return *delegate_; }
  UserDefaults& defaults() const { return *defaults_; }
  TorrentFileChooser& torrentChooser() const { return *chooser_; }

 private:
  SingleInstance& instance_;
  std::unique_ptr<QtMainExecutor> executor_;
  std::unique_ptr<SignalPipe> signalPipe_;
  std::unique_ptr<UserDefaults> defaults_;
  SystemClock clock_;
  std::unique_ptr<QtPasteboard> pasteboard_;
  std::unique_ptr<DesktopWorkspace> workspace_;
  std::unique_ptr<LauncherBadge> badge_;
  std::unique_ptr<DBusNotifications> notifications_;
  std::unique_ptr<TorrentFileChooser> chooser_;
  std::unique_ptr<TrayHost> trayHost_;
  std::unique_ptr<DownloadManager> manager_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<ZeltoApp> ui_;
  std::unique_ptr<DesktopMotion> motion_;
  std::unique_ptr<QuitConfirmation> alert_;
  std::unique_ptr<AppDelegate> delegate_;
  // Forwarded before the model existed: opened in the launch step.
  std::vector<ForwardRequest> held_;

  void openForwarded(const ForwardRequest& request);
};

}  // namespace zelto
