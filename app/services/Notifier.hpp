// Completion and failure notifications: when to post, what they say, and what a click does.
// Delivery is the backend's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelto {

class DownloadItem;
class NotificationBackend;
class UserDefaults;
class Workspace;
struct NotificationRequest;

class Notifier {
 public:
  Notifier(NotificationBackend& backend, UserDefaults& defaults, Workspace& workspace);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Called with a sentence for the user when delivering fails; on the main thread.
  std::function<void(const std::string&)> onError;

  // Without a backend, nothing. Otherwise writes "requestedNotifications" once per
  // installation (there is no permission step to ask for) and installs the click rule.
  void start();
  // Posts unless "notifyOnFinish" is off or there is no backend.
  void send(const DownloadItem& item, bool completed);

  // The notification for a download, as posted.
  static NotificationRequest content(const DownloadItem& item, bool completed);
  // A click reveals the saved file when its path begins with "/".
  void clicked(const std::optional<std::string>& path);

 private:
  NotificationBackend& backend_;
  UserDefaults& defaults_;
  Workspace& workspace_;
  bool clickInstalled_ = false;
  // Answers arriving after the notifier is gone are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zelto
