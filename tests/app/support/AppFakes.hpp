// Fakes of the app model's ports: each records what it was asked and answers as scripted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestLoop.hpp"
#include "services/Ports.hpp"

namespace zelto::test {

// steadyNow() is the loop's clock; wallNow() a fixed date plus the time the loop has moved.
class LoopClock : public Clock {
 public:
  explicit LoopClock(const TestLoop& loop, Date start = Date{800000000.0})
      : loop_(loop), start_(start), origin_(loop.now()) {}
  std::chrono::steady_clock::time_point steadyNow() const override { return loop_.now(); }
  Date wallNow() const override {
    std::chrono::duration<double> moved = loop_.now() - origin_;
    return Date{start_.sinceReferenceDate + moved.count()};
  }

 private:
  const TestLoop& loop_;
  Date start_;
  std::chrono::steady_clock::time_point origin_;
};

class FakePasteboard : public Pasteboard {
 public:
  int64_t changeCount() const override { return count; }
  std::optional<std::string> text() const override { return content; }
  bool setText(const std::string& t) override;
  // Another program copies: the count moves.
  void copy(std::optional<std::string> t) {
    content = std::move(t);
    ++count;
  }

  int64_t count = 0;
  std::optional<std::string> content;
  bool refuses = false;  // setText clears, then fails
  int writes = 0;
};

class FakeWorkspace : public Workspace {
 public:
  bool open(const std::filesystem::path& path) override {
    opened.push_back(path);
    return opens;
  }
  void reveal(const std::vector<std::filesystem::path>& paths) override {
    revealed.push_back(paths);
  }

  bool opens = true;
  std::vector<std::filesystem::path> opened;
  std::vector<std::vector<std::filesystem::path>> revealed;
};

class FakeBadge : public Badge {
 public:
  void set(std::optional<int64_t> count) override { values.push_back(count); }
  std::vector<std::optional<int64_t>> values;
};

class FakeNotifications : public NotificationBackend {
 public:
  bool available() const override { return present; }
  void post(const NotificationRequest& request,
            std::function<void(const std::string&)> onError) override;
  void onDefaultAction(std::function<void(const std::optional<std::string>&)> fn) override {
    click = std::move(fn);
  }
  // Delivers the pending errors of failed posts (as the bus answers later).
  void answerErrors(const std::string& description);

  bool present = true;
  std::vector<NotificationRequest> posted;
  std::vector<std::function<void(const std::string&)>> pendingErrors;
  std::function<void(const std::optional<std::string>&)> click;
};

class FakeFileChooser : public FileChooser {
 public:
  void chooseTorrents(const std::filesystem::path& from,
                      std::function<void(std::vector<Url>)> onChosen) override {
    ++shown;
    start = from;
    pending = std::move(onChosen);
  }
  // The user confirms with these files (nothing happens for a cancel: pending is dropped).
  void confirm(const std::vector<Url>& files);

  int shown = 0;
  std::filesystem::path start;  // of the last showing
  std::function<void(std::vector<Url>)> pending;
};

}  // namespace zelto::test
