// The port fakes and a settings file of their own, for an app model on a test loop; and a
// fixture with a manager on scratch folders and scripted runners in virtual time.
#pragma once

#include <memory>

#include "AppFakes.hpp"
#include "ManagerFixture.hpp"
#include "services/AppModel.hpp"
#include "services/UserDefaults.hpp"

namespace zelto::test {

struct PortFakes {
  PortFakes(TestLoop& loop, const std::filesystem::path& settingsFile)
      : executor(loop), clock(loop), defaults(settingsFile) {}

  TestLoop& executor;
  LoopClock clock;
  UserDefaults defaults;
  FakePasteboard pasteboard;
  FakeWorkspace workspace;
  FakeBadge badge;
  FakeNotifications notifications;
  FakeFileChooser chooser;

  AppPorts ports() {
    return AppPorts{executor,  clock, defaults,      pasteboard,
                    workspace, badge, notifications, chooser};
  }
};

class AppFixture : public ManagerFixture, public PortFakes {
 protected:
  AppFixture() : PortFakes(loop, UserDefaults::defaultFile(scratch / "config")) {}

  std::unique_ptr<DownloadManager> manager;
  std::unique_ptr<AppModel> model;

  void TearDown() override {
    model.reset();
    manager.reset();
  }

  // The manager (when none yet) and the model.
  AppModel& makeModel() {
    if (!manager) manager = make();
    model = std::make_unique<AppModel>(*manager, ports());
    return *model;
  }

  // The n-th runner made, once its transfer has begun.
  std::shared_ptr<ScriptedRunner> runner(size_t n) {
    auto r = runners->runner(n);
    EXPECT_TRUE(r && r->waitEntered()) << "runner " << n;
    return r;
  }

  // A download added through the manager into dl() (queued, or paused when not to start).
  DownloadManager::ItemPtr addItem(const std::string& link, bool start = true) {
    return manager->add({.url = url(link), .directory = dlUrl(), .startImmediately = start});
  }
};

}  // namespace zelto::test
