/*
 * Posts a notification for a completed or failed download and reveals the saved file on a click.
 * start installs the click handler once; send checks the setting and the backend each time, then
 * posts what content builds. Both callbacks given to the backend hold a weak token, so they do
 * nothing once the notifier is destroyed.
 */
#include "services/Notifier.hpp"

#include "manager/DownloadItem.hpp"
#include "services/AppSettings.hpp"
#include "services/Ports.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {

Notifier::Notifier(NotificationBackend& backend, UserDefaults& defaults, Workspace& workspace)
    : backend_(backend), defaults_(defaults), workspace_(workspace) {}

Notifier::~Notifier() = default;

void Notifier::start() {
  // Also without a server yet: one that starts later delivers clicks like any other.
  if (!clickInstalled_) {
    clickInstalled_ = true;
    // A shared copy here would keep the token alive after destruction, and the check would always
    // pass.
    std::weak_ptr<int> alive = alive_;
    backend_.onDefaultAction([alive, this](const std::optional<std::string>& path) {
      if (alive.lock()) clicked(path);
    });
  }
  // Returning before the write leaves the setting unset, so a later start with a backend can still
  // record it.
  if (!backend_.available()) return;
  if (defaults_.boolValue(AppSettings::requestedNotifications)) return;
  defaults_.setBool(AppSettings::requestedNotifications, true);
}

NotificationRequest Notifier::content(const DownloadItem& item, bool completed) {
  NotificationRequest r;
  r.identifier = item.id().text();
  r.completed = completed;
  if (completed) {
    r.title = "Download complete";
    r.body = item.filename();
    if (item.destination()) {
      if (auto p = item.destination()->filePath()) r.path = p->string();
    }
  } else {
    r.title = "Download failed";
    r.body = item.filename() + ": " +
             item.errorMessage().value_or("The download could not be completed.");
  }
  return r;
}

void Notifier::send(const DownloadItem& item, bool completed) {
  if (!defaults_.boolValue(AppSettings::notifyOnFinish)) return;
  if (!backend_.available()) return;
  std::weak_ptr<int> alive = alive_;
  backend_.post(content(item, completed), [alive, this](const std::string& description) {
    if (alive.lock() && onError) onError("Could not deliver notification: " + description);
  });
}

void Notifier::clicked(const std::optional<std::string>& path) {
  if (path && !path->empty() && path->front() == '/') workspace_.reveal({*path});
}

}  // namespace zelto
