/*
 * Sends notifications to the desktop's server through asynchronous D-Bus calls and keeps two maps
 * that tie download identifiers, server ids and paths together. post records the id from the
 * server's reply, so that the next post for the same identifier can replace it; the two signals
 * look an id up to hand back its path or to forget it. When the service changes owner, the maps
 * and the known capabilities are cleared and the new owner is asked again.
 */
#include "shell/Notifications.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace zelto {

namespace {

const QString service = "org.freedesktop.Notifications";
const QString path = "/org/freedesktop/Notifications";
const QString interface = "org.freedesktop.Notifications";

}  // namespace

DBusNotifications::DBusNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  // Without a bus there is nothing to watch or ask; available() is false and post returns at once.
  if (!bus_.isConnected()) return;
  // A server that starts later (or another that takes over) is asked again what it shows;
  // the ids of the one before mean nothing to it.
  auto* watcher =
      new QDBusServiceWatcher(service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            serverIdFor_.clear();
            pathFor_.clear();
            capabilitiesKnown_ = false;
            bodyMarkup_ = false;
            // An empty owner means that the service has left the bus, so there is nobody to ask.
            if (owner.isEmpty()) return;
            serverMissing_ = false;
            askCapabilities();
          });
  // With the service name Qt delivers only the current owner's signals.
  bus_.connect(service, path, interface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
  bus_.connect(service, path, interface, "NotificationClosed", this, SLOT(closed(uint, uint)));
  askCapabilities();
}

void DBusNotifications::askCapabilities() {
  auto call = QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities");
  // Each question gets the next number. If the owner changes while question 1 is out, question 2
  // follows and the reply to 1, even an error, is ignored.
  const uint64_t question = ++asked_;
  // Parented to this: a reply after the backend is gone is dropped with the watcher.
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, question](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<QStringList> reply = *w;
            w->deleteLater();
            if (question != asked_) return;  // a server that has gone since
            // After an error the capabilities stay unknown, so renderBody goes on escaping.
            if (reply.isError()) return noteServerMissing(reply.error());
            capabilitiesKnown_ = true;
            bodyMarkup_ = reply.value().contains("body-markup");
          });
}

DBusNotifications::~DBusNotifications() {
  bus_.disconnect(service, path, interface, "ActionInvoked", this,
                  SLOT(actionInvoked(uint, QString)));
  bus_.disconnect(service, path, interface, "NotificationClosed", this, SLOT(closed(uint, uint)));
}

void DBusNotifications::noteServerMissing(const QDBusError& error) {
  // Other errors, such as a time-out, leave the backend available. The flag is cleared when an
  // owner appears on the bus.
  if (error.type() == QDBusError::ServiceUnknown) serverMissing_ = true;
}

QString DBusNotifications::renderBody(const std::string& body) const {
  QString text = QString::fromStdString(body);
  // Until the server has answered, assume it reads markup: a name like "a & <b>.zip" must not
  // turn into tags.
  if (bodyMarkup_ || !capabilitiesKnown_) return text.toHtmlEscaped();
  return text;
}

void DBusNotifications::post(const NotificationRequest& request,
                             std::function<void(const std::string&)> onError) {
  if (!available()) return;
  // Zero asks for a new notification; a known id asks the server to replace that one.
  uint replaces = 0;
  if (auto it = serverIdFor_.find(request.identifier); it != serverIdFor_.end()) {
    replaces = it->second;
  }
  QStringList actions;
  // Actions go as pairs of key and label. The key "default" stands for a click on the notification
  // itself, and actionInvoked checks for it; without a path no action is offered.
  if (request.path) actions << QStringLiteral("default") << tr("Reveal in File Manager");
  QVariantMap hints;
  hints["desktop-entry"] = QString("zelto");
  hints["category"] = QString(request.completed ? "transfer.complete" : "transfer.error");
  // The desktop's own completion sound; a failure takes the server's default.
  if (request.completed) hints["sound-name"] = QString("complete-download");
  auto call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
  // The argument types must match the signature of Notify: the replaced id is unsigned and the
  // time-out signed, where -1 leaves the expiry to the server.
  call << QString("Zelto") << replaces << QString("zelto") << QString::fromStdString(request.title)
       << renderBody(request.body) << actions << hints << int(-1);
  ++unanswered_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, identifier = request.identifier, notePath = request.path,
           onError = std::move(onError)](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<uint> reply = *w;
            w->deleteLater();
            --unanswered_;
            if (reply.isError()) {
              noteServerMissing(reply.error());
              // A missing server is not reported as a delivery failure.
              if (serverMissing_) return;
              if (onError) onError(reply.error().message().toStdString());
              return;
            }
            uint id = reply.value();
            // A server may answer with a new id instead of the replaced one. If the identifier had
            // 7 and the reply is 9, the path of 7 is forgotten and 9 is stored.
            if (auto old = serverIdFor_.find(identifier);
                old != serverIdFor_.end() && old->second != id) {
              pathFor_.erase(old->second);
            }
            serverIdFor_[identifier] = id;
            pathFor_[id] = notePath;
          });
}

void DBusNotifications::actionInvoked(uint id, const QString& action) {
  auto it = pathFor_.find(id);
  // An id that is not in the map belongs to another program or was already forgotten.
  if (it == pathFor_.end() || action != "default") return;
  if (onDefault_) onDefault_(it->second);
}

void DBusNotifications::closed(uint id, uint) {
  auto it = pathFor_.find(id);
  if (it == pathFor_.end()) return;
  pathFor_.erase(it);
  // The map is keyed by identifier, so the id has to be searched for. Once it is gone, the next
  // post for that download starts a new notification.
  for (auto s = serverIdFor_.begin(); s != serverIdFor_.end(); ++s) {
    if (s->second == id) {
      serverIdFor_.erase(s);
      break;
    }
  }
}

}  // namespace zelto
