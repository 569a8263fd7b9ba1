// Whether the desktop has a tray right now: a StatusNotifierItem host on the session bus, or on
// X11 an owner of the system tray selection. Either may come after Zelto started (a panel
// that starts late, an extension switched on) or go away.
//
// Qt 6.4 looks for the bus's tray once per run, at the first question about trays, and keeps
// that answer: asked before the host is there, it never uses the host. So nothing asks Qt
// about trays before this has seen one.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QObject>
#include <cstdint>
#include <memory>

namespace zelto {

class TrayHost : public QObject {
  Q_OBJECT
 public:
  explicit TrayHost(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~TrayHost() override;

  bool present() const { return statusNotifierHost_ || x11Tray_; }

 Q_SIGNALS:
  void changed();

 private Q_SLOTS:
  void askWatcher();

 private:
  class X11Selection;
  void setStatusNotifierHost(bool on);
  void setX11Tray(bool on);

  QDBusConnection bus_;
  bool statusNotifierHost_ = false;
  bool x11Tray_ = false;
  uint64_t asked_ = 0;  // the newest question to the watcher; older answers are stale
  std::unique_ptr<X11Selection> x11_;
};

}  // namespace zelto
