// The model's callbacks with real transfers from the local test server.
#include <gtest/gtest.h>

#include "AppFixture.hpp"
#include "FakeCredentialStores.hpp"
#include "FaultServer.hpp"
#include "ScratchDir.hpp"
#include "manager/ProductionRunnerFactory.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
using test::FaultServer;

// Connects a real manager and production runners to a local test server and checks what the model
// does when transfers finish, fail or are removed. Notifications go to a fake that records them,
// and the loop runs in real time because the transfers do. Each test adds downloads by URL, runs
// the loop until a status is reached and then looks at the recorded notifications, the model or
// the disk.
class AppModelServerTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  // Declared ahead of the fakes, the manager and the model, which all use it, so it is destroyed
  // after them.
  test::TestLoop loop{test::TestLoop::Time::realTime};
  test::PortFakes fakes{loop, UserDefaults::defaultFile(scratch / "config")};
  FaultServer& server = FaultServer::instance();
  // The server is one shared instance. A scenario name of its own keeps each test's URLs apart
  // from those of the others.
  const std::string sc = FaultServer::uniqueScenario();
  std::unique_ptr<DownloadManager> manager;
  std::unique_ptr<AppModel> model;

  void SetUp() override {
    Paths p;
    p.dataDir = scratch / "data";
    p.downloadsDir = scratch / "dl";
    p.homeDir = scratch.path();
    p.tmpDir = scratch.path();
    manager = std::make_unique<DownloadManager>(loop, std::make_shared<ProductionRunnerFactory>(p),
                                                std::make_shared<test::MemoryCredentialStore>(), p);
    model = std::make_unique<AppModel>(*manager, fakes.ports());
  }
  void TearDown() override {
    // The model holds a reference to the manager and has to go first.
    model.reset();
    manager.reset();
  }
  DownloadManager::ItemPtr add(const std::string& name, const std::string& knobs) {
    return manager->add({.url = *Url::parse(server.url(sc, name, knobs))});
  }
  // Returns false if the status is not reached within 60 seconds, so callers assert on the result.
  bool settle(const DownloadManager::ItemPtr& item, S status) {
    return loop.runUntil([&] { return item->status() == status; }, std::chrono::seconds(60));
  }
};

TEST_F(AppModelServerTest, CompletionAndFailureReachTheNotifier) {
  auto good = add("good.bin", "size=20000");
  auto missing = add("missing.bin", "status=404");
  ASSERT_TRUE(settle(good, S::completed));
  ASSERT_TRUE(settle(missing, S::failed));
  ASSERT_EQ(fakes.notifications.posted.size(), 2u);
  // The two transfers may end in either order, so the notifications are looked up by identifier,
  // which is the download's id.
  std::map<std::string, NotificationRequest> byId;
  for (const auto& r : fakes.notifications.posted) byId[r.identifier] = r;
  const auto& done = byId.at(good->id().text());
  EXPECT_TRUE(done.completed);
  EXPECT_EQ(done.title, "Download complete");
  EXPECT_EQ(done.body, "good.bin");
  EXPECT_EQ(done.path, (scratch / "dl" / "good.bin").string());
  const auto& failed = byId.at(missing->id().text());
  EXPECT_FALSE(failed.completed);
  // The fallback "?" turns a missing error message into a readable mismatch.
  EXPECT_EQ(failed.body, "missing.bin: " + missing->errorMessage().value_or("?"));
  EXPECT_FALSE(failed.path);
  // A delivery error reaches the alert.
  fakes.notifications.answerErrors("no server");
  EXPECT_EQ(model->errorMessage(), "Could not deliver notification: no server");
}

TEST_F(AppModelServerTest, ACompletionAfterTheModelIsGoneIsClean) {
  // The rate limit stretches the transfer, which leaves time to destroy the model while the
  // download is active.
  auto item = add("late.bin", "size=200000&rate=400000");
  ASSERT_TRUE(loop.runUntil([&] { return item->isActive(); }));
  model.reset();
  ASSERT_TRUE(settle(item, S::completed));
  EXPECT_TRUE(fakes.notifications.posted.empty());
}

TEST_F(AppModelServerTest, RemovalWithFilesWaitsForTheTransferToStop) {
  namespace fs = std::filesystem;
  auto item = add("slow.bin", "size=8000000&rate=400000");
  ASSERT_TRUE(
      loop.runUntil([&] { return item->status() == S::downloading; }, std::chrono::seconds(30)));
  // The paths are copied now because the item will be gone from the list when they are checked.
  const fs::path dest = *item->destination()->filePath();
  const fs::path part = dest.string() + ".part", record = dest.string() + ".zelto";
  ASSERT_TRUE(fs::exists(part));
  model->setSelection({item->id()});
  model->performRemoval(RemovalRequest{Uuid::random(), {item->id()}, true});
  bool deletedEarly = false;
  ASSERT_TRUE(loop.runUntil(
      [&] {
        // Evaluated repeatedly while the loop runs, so it can catch a moment that the final state
        // no longer shows: the part file gone while the transfer is still running. The flag keeps
        // that finding until the loop ends.
        if (manager->isTransferRunning(item->id()) && !fs::exists(part)) deletedEarly = true;
        return model->deleting().empty();
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(deletedEarly);
  EXPECT_EQ(manager->item(item->id()), nullptr);
  EXPECT_TRUE(model->selection().empty());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(model->errorMessage());
}

}  // namespace
}  // namespace zelto
