// Notifications through org.freedesktop.Notifications on the session bus. A later notification
// for one download replaces its last one; a click on Zelto's own notification hands its path
// back. ActionInvoked is broadcast to every client, so only the service owner's signals for
// ids this backend created count.
#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QStringList>
#include <map>

#include "services/Ports.hpp"

namespace zelto {

class DBusNotifications final : public QObject, public NotificationBackend {
  Q_OBJECT
 public:
  explicit DBusNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);
  ~DBusNotifications() override;

  // A session without a notification server (none running, none activatable) has no backend:
  // completions are then not announced, rather than each reported as a delivery failure.
  bool available() const override { return bus_.isConnected() && !serverMissing_; }
  void post(const NotificationRequest& request,
            std::function<void(const std::string&)> onError) override;
  void onDefaultAction(std::function<void(const std::optional<std::string>&)> fn) override {
    onDefault_ = std::move(fn);
  }

  bool capabilitiesKnown() const { return capabilitiesKnown_; }
  // Notifications posted whose reply (the server's id) has not been handled yet.
  int unanswered() const { return unanswered_; }
  // The body as the server will read it: escaped unless the server said it shows plain text.
  QString renderBody(const std::string& body) const;

 private Q_SLOTS:
  void actionInvoked(uint id, const QString& action);
  void closed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  void askCapabilities();
  void noteServerMissing(const QDBusError& error);

  bool capabilitiesKnown_ = false;
  bool serverMissing_ = false;
  bool bodyMarkup_ = false;
  uint64_t asked_ = 0;  // the newest capability question; older answers are stale
  int unanswered_ = 0;
  std::map<std::string, uint> serverIdFor_;             // download id -> last notification
  std::map<uint, std::optional<std::string>> pathFor_;  // notification -> its path
  std::function<void(const std::optional<std::string>&)> onDefault_;
};

}  // namespace zelto
