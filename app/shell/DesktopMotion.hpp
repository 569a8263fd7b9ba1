// The desktop's wish for less motion, fed into the views' motion preference at start and on
// every change. Read from the settings portal (the freedesktop "reduced-motion" key, GNOME's
// animation switch, KDE's animation speed), from GSettings for GNOME's switch where no portal
// serves it, and from KDE's kdeglobals file. Any of them asking for less motion is enough.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QFileSystemWatcher>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

class GnomeAnimations;
class MotionPreference;

class DesktopMotion : public QObject {
  Q_OBJECT
 public:
  DesktopMotion(MotionPreference& preference, QDBusConnection bus, std::filesystem::path configHome,
                QObject* parent = nullptr);
  ~DesktopMotion() override;

  // KDE's animation speed from kdeglobals text: [KDE] AnimationDurationFactor=0 means none.
  static std::optional<bool> kdeReducesMotion(std::string_view kdeglobals);

 private Q_SLOTS:
  void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void readPortal();
  void readKdeFile();
  void setSource(const std::string& source, std::optional<bool> reduce);

  MotionPreference& preference_;
  QDBusConnection bus_;
  std::filesystem::path kdeglobals_;
  QFileSystemWatcher watcher_;
  std::map<std::string, bool> reduces_;  // per source that has a value
  uint64_t read_ = 0;                    // the newest portal read; older answers are stale
  std::unique_ptr<GnomeAnimations> gsettings_;
};

}  // namespace zelto
