// The tray icon while "showMenuBar" is on and the desktop has a tray, also one that comes later:
// a tooltip in place of the label a tray cannot show, a panel toggled by a click, and a fallback
// menu for hosts that send no left click.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

namespace zelto {

class AppModelQt;
class TrayHost;
class UserDefaults;

class TrayController : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> openMainWindow;
    std::function<void()> requestQuit;
  };

  // Without a host (tests, a desktop without a session bus) there is never an icon.
  TrayController(AppModelQt& bridge, UserDefaults& defaults, Hooks hooks, TrayHost* host,
                 QObject* parent = nullptr);
  ~TrayController() override;

  // "Zelto", or "Zelto, " and the total rate while a download is active.
  static QString tooltip(int64_t activeCount, double bytesPerSecond);

  // Whether the icon shows now.
  bool isShown() const { return icon_ && icon_->isVisible(); }
  QMenu* menu() const { return menu_.get(); }
  QString currentTooltip() const;
  // The panel: MenuBarContent once the views provide it, a placeholder until then.
  QWidget* panel() const { return panel_; }
  void setPanelContent(QWidget* content);
  void togglePanel();

 private:
  void update();
  void refreshMenu();
  bool eventFilter(QObject* watched, QEvent* event) override;

  AppModelQt& bridge_;
  UserDefaults& defaults_;
  Hooks hooks_;
  TrayHost* host_;
  std::unique_ptr<QMenu> menu_;
  QAction* open_;
  QAction* pauseOrResume_;
  QAction* quit_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QPointer<QWidget> panel_;
};

}  // namespace zelto
