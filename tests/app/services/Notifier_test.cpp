// What the notifier posts, when it posts, what a click does, and the once-only key.
#include <gtest/gtest.h>

#include "AppFakes.hpp"
#include "ScratchDir.hpp"
#include "manager/DownloadItem.hpp"
#include "services/AppSettings.hpp"
#include "services/Notifier.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {
namespace {

// Runs a Notifier against a fake notification backend, a fake workspace and a real settings file
// in a scratch folder, then checks what the fakes recorded. A send ends up in backend.posted, a
// failed delivery comes back through onError into the errors vector, and a click ends up in
// workspace.revealed. The fixture owns the fakes and the vector, so they outlive a notifier that a
// test destroys early, and late callbacks can still be fired and observed.
std::shared_ptr<DownloadItem> item(std::optional<std::string> dest,
                                   std::optional<std::string> error) {
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = *Url::parse("https://h.test/a%20b.zip");
  r.directory = Url::fromFilePath("/data/dl");
  r.filename = "a & b.zip";
  if (dest) r.destination = Url::fromFilePath(*dest);
  r.errorMessage = error;
  return std::make_shared<DownloadItem>(r);
}

class NotifierTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  // Built from scratch, so it has to stay declared after it: members are initialised in
  // declaration order.
  UserDefaults defaults{UserDefaults::defaultFile(scratch / "config")};
  test::FakeNotifications backend;
  test::FakeWorkspace workspace;
  std::vector<std::string> errors;

  void SetUp() override { AppSettings::registerDefaults(defaults); }
  // The error callback captures the fixture, so a notifier from here must not outlive the test
  // that made it.
  std::unique_ptr<Notifier> make() {
    auto n = std::make_unique<Notifier>(backend, defaults, workspace);
    n->onError = [this](const std::string& e) { errors.push_back(e); };
    return n;
  }
};

TEST_F(NotifierTest, Content) {
  struct Case {
    const char* what;
    std::optional<std::string> dest, error;
    bool completed;
    std::string title, body;
    std::optional<std::string> path;
  } cases[] = {
      {"completed with a destination", "/data/dl/a & b.zip", std::nullopt, true,
       "Download complete", "a & b.zip", "/data/dl/a & b.zip"},
      {"completed without one", std::nullopt, std::nullopt, true, "Download complete", "a & b.zip",
       std::nullopt},
      {"failed without a text", "/data/dl/a & b.zip", std::nullopt, false, "Download failed",
       "a & b.zip: The download could not be completed.", std::nullopt},
      {"failed with a text", std::nullopt, "Server returned HTTP 404", false, "Download failed",
       "a & b.zip: Server returned HTTP 404", std::nullopt},
  };
  for (const auto& c : cases) {
    auto i = item(c.dest, c.error);
    auto r = Notifier::content(*i, c.completed);
    EXPECT_EQ(r.identifier, i->id().text()) << c.what;
    EXPECT_EQ(r.title, c.title) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    // A failed download carries no path even when the item has a destination, as the third case
    // shows, so a click on it has nothing to reveal.
    EXPECT_EQ(r.path, c.path) << c.what;
    EXPECT_EQ(r.completed, c.completed) << c.what;
  }
}

TEST_F(NotifierTest, Gating) {
  struct Case {
    const char* what;
    bool notify, backendPresent;
    size_t posted;
  } cases[] = {
      {"on, with a backend", true, true, 1},
      {"notifyOnFinish off", false, true, 0},
      {"no backend", true, false, 0},
  };
  for (const auto& c : cases) {
    // The cases share one backend and one error list; leftovers from the first case would be
    // counted in the next two.
    backend.posted.clear();
    backend.pendingErrors.clear();
    errors.clear();
    defaults.setBool(AppSettings::notifyOnFinish, c.notify);
    backend.present = c.backendPresent;
    auto n = make();
    n->send(*item("/data/dl/x", std::nullopt), true);
    EXPECT_EQ(backend.posted.size(), c.posted) << c.what;
    // A post that was held back must leave no error callback waiting either, so one number serves
    // both checks: 1 and 1 for the first case, 0 and 0 for the others.
    backend.answerErrors("boom");
    EXPECT_EQ(errors.size(), c.posted) << c.what;
  }
}

TEST_F(NotifierTest, DeliveryErrorsArePrefixedAndDroppedOnceTheNotifierIsGone) {
  auto n = make();
  n->send(*item(std::nullopt, std::nullopt), false);
  backend.answerErrors("org.freedesktop.DBus.Error.ServiceUnknown: no server");
  EXPECT_EQ(errors,
            std::vector<std::string>({"Could not deliver notification: "
                                      "org.freedesktop.DBus.Error.ServiceUnknown: no server"}));
  // This delivery is still unanswered when the notifier goes; its late error must add nothing to
  // the one entry already there.
  n->send(*item(std::nullopt, std::nullopt), false);
  n.reset();
  backend.answerErrors("late");
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(NotifierTest, ClickRevealsOnlyAnAbsolutePath) {
  auto n = make();
  n->start();
  // The click handler is installed by start(), so the calls below need it to have run.
  ASSERT_TRUE(backend.click);
  backend.click(std::string("/data/dl/a.zip"));
  backend.click(std::string("relative/a.zip"));
  backend.click(std::nullopt);
  ASSERT_EQ(workspace.revealed.size(), 1u);
  EXPECT_EQ(workspace.revealed[0], std::vector<std::filesystem::path>({"/data/dl/a.zip"}));
  // The copy keeps the handler callable whatever the notifier's end does to backend.click.
  auto click = backend.click;
  n.reset();
  click(std::string("/data/dl/a.zip"));  // the notifier is gone
  EXPECT_EQ(workspace.revealed.size(), 1u);
}

TEST_F(NotifierTest, AClickFromAServerThatCameAfterTheStartReveals) {
  backend.present = false;
  auto n = make();
  n->start();
  backend.present = true;
  // The handler has to be installed even though no backend was present at the start, or a server
  // that comes later would have its clicks lost.
  ASSERT_TRUE(backend.click);
  backend.click(std::string("/data/dl/a.zip"));
  EXPECT_EQ(workspace.revealed.size(), 1u);
}

TEST_F(NotifierTest, RequestedNotificationsIsWrittenOnceAcrossARecreatedSettingsFile) {
  const auto file = defaults.file();
  {
    backend.present = false;  // no backend: nothing is written
    // The temporary notifier is gone at the end of the statement, so the next make() starts from a
    // new one.
    make()->start();
    EXPECT_FALSE(defaults.boolValue(AppSettings::requestedNotifications));
    backend.present = true;
    make()->start();
    EXPECT_TRUE(defaults.boolValue(AppSettings::requestedNotifications));
  }
  // A rewrite of the file would drop this comment.
  std::string text = test::readFile(file);
  // Read while defaults is still alive, so the value must already be on disk and not wait for the
  // destructor.
  ASSERT_NE(text.find("requestedNotifications=true"), std::string::npos) << text;
  scratch.write(std::filesystem::relative(file, scratch.path()), text + "; marker\n");
  // No defaults are registered on this one, so the true read below can only come from the file.
  UserDefaults again(file);
  Notifier n(backend, again, workspace);
  n.start();
  n.start();
  EXPECT_TRUE(again.boolValue(AppSettings::requestedNotifications));
  EXPECT_NE(test::readFile(file).find("; marker"), std::string::npos);
}

}  // namespace
}  // namespace zelto
