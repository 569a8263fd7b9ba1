/*
 * Gathers yes-or-no answers on reduced motion from several desktop sources and sets the views'
 * preference to true when at least one says yes. Each source is read at start and again when it
 * reports a change, and each result passes through setSource, which keeps the latest answer per
 * source in reduces_ and recomputes the whole. Portal answers arrive asynchronously and carry the
 * number of their read, so late ones can be told apart; GSettings and the KDE file are read on the
 * spot.
 */
#include "shell/DesktopMotion.hpp"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <charconv>

#include "base/Ascii.hpp"
#include "components/AnimationClock.hpp"
#include "platform/FileOps.hpp"
#include "shell/GnomeAnimations.hpp"

namespace zelto {

namespace {

const QString portalService = "org.freedesktop.portal.Desktop";
const QString portalPath = "/org/freedesktop/portal/desktop";
const QString portalInterface = "org.freedesktop.portal.Settings";

// The portal's keys that speak of motion, and how each value reads.
struct PortalKey {
  const char* group;
  const char* key;
  // True means less motion for each key, although the keys themselves differ in sense:
  // enable-animations gives true when it is off, AnimationDurationFactor when it is 0.
  bool (*reduces)(const QVariant&);
};
// Must keep static storage: the callbacks in readPortal hold a reference to an entry until its
// answer comes.
const PortalKey portalKeys[] = {
    {"org.freedesktop.appearance", "reduced-motion",
     [](const QVariant& v) { return v.toUInt() == 1; }},
    {"org.gnome.desktop.interface", "enable-animations",
     [](const QVariant& v) { return !v.toBool(); }},
    {"org.kde.kdeglobals.KDE", "AnimationDurationFactor",
     [](const QVariant& v) { return v.toDouble() == 0.0; }},
};

// One name per key, so that a key without a value removes its own entry in reduces_ and not that
// of another key.
std::string portalSource(const PortalKey& k) {
  return std::string("portal ") + k.group + " " + k.key;
}

// Read() answers the value inside one more variant than ReadOne(); take off every layer.
QVariant unwrapped(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  return v;
}

}  // namespace

DesktopMotion::DesktopMotion(MotionPreference& preference, QDBusConnection bus,
                             std::filesystem::path configHome, QObject* parent)
    : QObject(parent),
      preference_(preference),
      bus_(std::move(bus)),
      kdeglobals_(configHome / "kdeglobals") {
  if (bus_.isConnected()) {
    // Subscribed before the first read, so that a change between the two is not missed.
    bus_.connect(portalService, portalPath, portalInterface, "SettingChanged", this,
                 SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    // A portal that starts later is read then.
    auto* watcher = new QDBusServiceWatcher(portalService, bus_,
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &DesktopMotion::readPortal);
    readPortal();
  }
  gsettings_ =
      std::make_unique<GnomeAnimations>([this](bool enabled) { setSource("gsettings", !enabled); });
  // The callback above reports changes only, so the current value is fetched once here. GSettings
  // says whether animations are on, hence the negation.
  if (auto enabled = gsettings_->enabled()) setSource("gsettings", !*enabled);
  // KDE replaces the file by a rename: the folder is watched, not the file.
  watcher_.addPath(QString::fromStdString(configHome.string()));
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &DesktopMotion::readKdeFile);
  readKdeFile();
}

DesktopMotion::~DesktopMotion() {
  bus_.disconnect(portalService, portalPath, portalInterface, "SettingChanged", this,
                  SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
}

// Walks the text line by line and returns the last well-formed value in the [KDE] group, or none.
// "[KDE]" followed by "AnimationDurationFactor=0" gives true, "=0.5" gives false, and the same key
// under another group is ignored.
std::optional<bool> DesktopMotion::kdeReducesMotion(std::string_view text) {
  bool inKde = false;
  std::optional<bool> found;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = ascii::trim(text.substr(0, lf));
    // A last line without a newline is still read: lf is npos then, and the whole rest is
    // consumed, which ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.starts_with('[')) {
      inKde = line == "[KDE]";
      continue;
    }
    constexpr std::string_view key = "AnimationDurationFactor";
    if (!inKde || !line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    // Skips a bracketed suffix on the key: "[$i]=0" becomes "=0". Without a closing bracket, npos
    // + 1 wraps to 0, nothing is removed, and the test for '=' drops the line.
    if (rest.starts_with('[')) rest.remove_prefix(std::min(rest.size(), rest.find(']') + 1));
    rest = ascii::trim(rest);
    // Also turns away longer keys that merely begin with this name.
    if (!rest.starts_with('=')) continue;
    rest = ascii::trim(rest.substr(1));
    double factor = 1;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), factor);
    // The whole value must be a number. Something like "0abc" is ignored and leaves an earlier
    // value in place.
    if (ec == std::errc() && end == rest.data() + rest.size()) found = factor == 0.0;
  }
  return found;
}

void DesktopMotion::readPortal() {
  // If the portal registers again while calls are pending, read_ goes from 1 to 2 and the answers
  // to read 1 are dropped below.
  const uint64_t read = ++read_;
  for (const PortalKey& k : portalKeys) {
    auto call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, "Read");
    call << QString(k.group) << QString(k.key);
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, read, &k](QDBusPendingCallWatcher* w) {
              QDBusPendingReply<QDBusVariant> reply = *w;
              // Scheduled before the stale check, so that the watcher of an outdated answer is
              // freed too.
              w->deleteLater();
              if (read != read_) return;
              // No portal, or a portal without this key: that source says nothing.
              if (reply.isError()) return setSource(portalSource(k), std::nullopt);
              setSource(portalSource(k), k.reduces(unwrapped(reply.value().variant())));
            });
  }
}

void DesktopMotion::portalSettingChanged(const QString& group, const QString& key,
                                         const QDBusVariant& value) {
  for (const PortalKey& k : portalKeys) {
    if (group == k.group && key == k.key) {
      setSource(portalSource(k), k.reduces(unwrapped(value.variant())));
    }
  }
}

void DesktopMotion::readKdeFile() {
  // Small and regular only: a FIFO in its place must not stall the loop.
  SmallFile file = readSmallFile(kdeglobals_, 1 << 20, Links::follow);
  // A file that cannot be read and a file without the key both withdraw this source.
  setSource("kdeglobals", file.error ? std::nullopt : kdeReducesMotion(file.bytes));
}

// With the portal at false and kdeglobals at true the preference is true; once kdeglobals is
// withdrawn it falls back to false. With no source left it is false as well.
void DesktopMotion::setSource(const std::string& source, std::optional<bool> reduce) {
  if (reduce) {
    reduces_[source] = *reduce;
  } else {
    reduces_.erase(source);
  }
  bool any = false;
  for (const auto& [name, on] : reduces_) any = any || on;
  preference_.setReduceMotion(any);
}

}  // namespace zelto
