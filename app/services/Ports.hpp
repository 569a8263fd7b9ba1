// What the app model needs from the desktop, as interfaces: the shell implements them on Qt
// and D-Bus, tests with fakes. All of them are called on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Url.hpp"
#include "platform/MainExecutor.hpp"

namespace zelto {

class UserDefaults;

class Clock {
 public:
  virtual ~Clock() = default;
  // Deadlines and waits: never jumps with the wall clock.
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  // The time stamped on throughput samples.
  virtual Date wallNow() const = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  Date wallNow() const override { return Date::now(); }
};

// The general clipboard (never the X11 selection).
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Moves on every change of the content, Zelto's own copies included.
  virtual int64_t changeCount() const = 0;
  // The plain text; none when the clipboard holds no text.
  virtual std::optional<std::string> text() const = 0;
  // Clears, writes, and tells whether the clipboard now holds exactly this text.
  virtual bool setText(const std::string& text) = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens the file with its default application; false when that could not be started.
  virtual bool open(const std::filesystem::path& path) = 0;
  // Shows the file manager with these files selected; an empty list makes no call.
  virtual void reveal(const std::vector<std::filesystem::path>& paths) = 0;
};

// The launcher's count of active downloads.
class Badge {
 public:
  virtual ~Badge() = default;
  // A count of at least 1, or none for no badge.
  virtual void set(std::optional<int64_t> count) = 0;
};

// One notification as the notifier built it; the backend renders and delivers it.
struct NotificationRequest {
  std::string identifier;           // the download's id, upper-case text; a later one replaces
  std::string title;                // "Download complete" / "Download failed"
  std::string body;                 // plain text; the backend escapes it where markup applies
  std::optional<std::string> path;  // the saved file, only for a completed download
  bool completed = false;
};

class NotificationBackend {
 public:
  virtual ~NotificationBackend() = default;
  // Whether there is anything to deliver to (a session bus); without one nothing is posted.
  virtual bool available() const = 0;
  // Delivers; onError, called later on the main thread, gets the failure's description (the
  // notifier adds the sentence in front of it).
  virtual void post(const NotificationRequest& request,
                    std::function<void(const std::string& description)> onError) = 0;
  // The user clicked one of this program's notifications; the path is the one it was posted
  // with, none when it had none.
  virtual void onDefaultAction(std::function<void(const std::optional<std::string>& path)> fn) = 0;
};

// "No backend": nothing is ever delivered.
class NullNotificationBackend : public NotificationBackend {
 public:
  bool available() const override { return false; }
  void post(const NotificationRequest&, std::function<void(const std::string&)>) override {}
  void onDefaultAction(std::function<void(const std::optional<std::string>&)>) override {}
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Offers ".torrent" files in `start`, several at once; onChosen runs on the main thread only
  // when the user confirmed, with the chosen file URLs. Returns at once.
  virtual void chooseTorrents(const std::filesystem::path& start,
                              std::function<void(std::vector<Url>)> onChosen) = 0;
};

struct AppPorts {
  MainExecutor& executor;
  Clock& clock;
  UserDefaults& defaults;
  Pasteboard& pasteboard;
  Workspace& workspace;
  Badge& badge;
  NotificationBackend& notifications;
  FileChooser& files;
};

}  // namespace zelto
