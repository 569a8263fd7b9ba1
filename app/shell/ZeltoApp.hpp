// The application's scenes: the main window with its menus, the settings window and the tray,
// wired to the model through the bridge and to the delegate's quit path.
#pragma once

#include <QObject>
#include <memory>

#include "bridge/AppModelQt.hpp"
#include "bridge/DownloadCommands.hpp"
#include "services/AppDelegate.hpp"
#include "shell/MainScene.hpp"
#include "shell/TrayController.hpp"
#include "shell/Windows.hpp"

namespace zelto {

class AppModel;
class FolderChooser;
class TrayHost;
class UserDefaults;

// Registers the bundled icon (":/zelto.svg"); a static library's resources need it.
void initShellResources();

class ZeltoApp final : public QObject, public Application {
  Q_OBJECT
 public:
  // The tray icon shows while the host has a tray; without a host, never.
  ZeltoApp(AppModel& model, UserDefaults& defaults, TrayHost* trayHost = nullptr);
  ~ZeltoApp() override;

  // Quit requests, the last window and the main window's show go to the delegate.
  void setDelegate(AppDelegate* delegate) { delegate_ = delegate; }

  void exit() override;
  void showMainWindow() override;
  bool anyWindowVisible() const override;
  bool trayIconShown() const override;

  void openSettings();
  void requestQuit(AppDelegate::QuitSource source);

  AppModelQt& bridge() { return *bridge_; }
  MainWindow& mainWindow() { return *main_; }
  SettingsWindow& settingsWindow();
  DownloadCommands& commands() { return *commands_; }
  TrayController& tray() { return *tray_; }
  MainScene& scene() { return *scene_; }

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;

  AppModel& model_;
  UserDefaults& defaults_;
  AppDelegate* delegate_ = nullptr;
  std::unique_ptr<AppModelQt> bridge_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<FolderChooser> folders_;    // the views' folder dialog; outlives them
  std::unique_ptr<SettingsWindow> settings_;  // made on first use
  std::unique_ptr<DownloadCommands> commands_;
  std::unique_ptr<TrayController> tray_;
  std::unique_ptr<MainScene> scene_;  // the main window's content; ends first
};

}  // namespace zelto
