// A manager on scratch folders with scripted runners, a settings file of its own, fakes for
// every port and, after makeModel(), the app model on top of them.
#pragma once

#include <memory>

#include "AppFakes.hpp"
#include "ManagerFixture.hpp"
#include "services/AppModel.hpp"
#include "services/UserDefaults.hpp"

namespace zelto::test {

class AppFixture : public ManagerFixture {
 protected:
  LoopClock clock{loop};
  UserDefaults defaults{settingsFile()};
  FakePasteboard pasteboard;
  FakeWorkspace workspace;
  FakeBadge badge;
  FakeNotifications notifications;
  FakeFileChooser chooser;
  std::unique_ptr<DownloadManager> manager;
  std::unique_ptr<AppModel> model;

  void TearDown() override {
    model.reset();
    manager.reset();
  }

  std::filesystem::path settingsFile() const {
    return UserDefaults::defaultFile(scratch / "config");
  }
  AppPorts ports() {
    return AppPorts{loop, clock, defaults, pasteboard, workspace, badge, notifications, chooser};
  }
  // The manager (when none yet) and the model.
  AppModel& makeModel() {
    if (!manager) manager = make();
    model = std::make_unique<AppModel>(*manager, ports());
    return *model;
  }

  // The item for a link added through the manager (queued, or paused when not to start).
  DownloadManager::ItemPtr addItem(const std::string& link, bool start = true) {
    return manager->add(url(link), {}, dlUrl(), std::nullopt, std::nullopt, {}, std::nullopt,
                        start);
  }
};

}  // namespace zelto::test
