// The quit decision, opened URLs and the last-window rule, with fake dialogs and windows.
#include <gtest/gtest.h>

#include "AppFixture.hpp"
#include "services/AppDelegate.hpp"
#include "services/AppSettings.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
using Q = AppDelegate::QuitSource;
using St = AppDelegate::State;
using std::chrono::milliseconds;

// Keeps the callback instead of answering, so a test decides when the user replies. Closing the
// dialog does not clear it, which lets a test send an answer after the dialog is gone.
struct FakeAlert : Alert {
  void confirmQuit(int64_t n, std::function<void(bool)> a) override {
    asked.push_back(n);
    answer = std::move(a);
  }
  void closeConfirmation() override { ++closed; }
  std::vector<int64_t> asked;
  std::function<void(bool)> answer;
  int closed = 0;
};

// Counts the calls and lets a test set what the delegate sees. Showing the main window also makes
// it count as visible, as it would in the real application.
struct FakeApplication : Application {
  void exit() override { ++exits; }
  void showMainWindow() override {
    ++shown;
    visible = true;
  }
  bool anyWindowVisible() const override { return visible; }
  bool trayIconShown() const override { return trayIcon; }
  int exits = 0, shown = 0;
  bool visible = true, trayIcon = true;
};

class AppDelegateTest : public test::AppFixture {
 protected:
  FakeAlert alert;
  FakeApplication app;
  std::unique_ptr<AppDelegate> delegate;

  void SetUp() override {
    makeModel();
    delegate = std::make_unique<AppDelegate>(defaults, alert, app);
    delegate->setModel(model.get());
  }
  void TearDown() override {
    // The delegate holds a plain pointer to the model, so it goes before the base fixture takes
    // its own parts down.
    delegate.reset();
    AppFixture::TearDown();
  }
  // Lets stopping transfers end and the quit's polls run.
  void settle() {
    // At most 30 rounds of 100 ms, 3 seconds of loop time. A quit that never ends therefore fails
    // the caller's state check instead of hanging the test.
    for (int n = 0; n < 30 && delegate->state() == St::quitting; ++n) {
      waitFor([&] { return manager->activeCount() == 0; });
      loop.runPending();
      loop.advance(milliseconds(100));
    }
  }
};

TEST_F(AppDelegateTest, WithoutAModelOrWithNothingRunningItExitsAtOnce) {
  delegate->setModel(nullptr);
  delegate->requestQuit(Q::action);
  EXPECT_EQ(app.exits, 1);
  // The first delegate has ended and can't quit again, so the case with a model needs a fresh one.
  // Both report to the same application, hence the count of 2.
  delegate = std::make_unique<AppDelegate>(defaults, alert, app);
  delegate->setModel(model.get());
  delegate->requestQuit(Q::action);
  EXPECT_EQ(app.exits, 2);
  EXPECT_TRUE(alert.asked.empty());
  EXPECT_EQ(delegate->state(), St::ended);
  delegate->requestQuit(Q::signal);
  EXPECT_EQ(app.exits, 2);
}

TEST_F(AppDelegateTest, ActiveDownloadsAskFirstAndCancelChangesNothing) {
  addItem("https://h.test/a");
  addItem("https://h.test/b");
  // With no window visible, a cancelled quit has to bring one back, which the count of shown
  // windows checks below.
  app.visible = false;
  delegate->requestQuit(Q::action);
  EXPECT_EQ(alert.asked, std::vector<int64_t>{2});
  EXPECT_EQ(delegate->state(), St::confirming);
  delegate->requestQuit(Q::lastWindow);  // no second confirmation
  EXPECT_EQ(alert.asked.size(), 1u);
  alert.answer(false);
  EXPECT_EQ(delegate->state(), St::running);
  EXPECT_FALSE(model->isTerminating());
  EXPECT_EQ(manager->activeCount(), 2);
  EXPECT_EQ(app.shown, 1);  // no window was visible
  EXPECT_EQ(app.exits, 0);
}

TEST_F(AppDelegateTest, QuitAfterConfirmationStopsEverythingThenExits) {
  addItem("https://h.test/a");
  delegate->requestQuit(Q::action);
  alert.answer(true);
  EXPECT_EQ(delegate->state(), St::quitting);
  EXPECT_TRUE(model->isTerminating());
  delegate->requestQuit(Q::action);  // the running termination answers
  EXPECT_EQ(alert.asked.size(), 1u);
  settle();
  EXPECT_EQ(delegate->state(), St::ended);
  EXPECT_EQ(app.exits, 1);
  // The interrupted download is saved as queued, not as paused, so the file records it as waiting
  // to run.
  EXPECT_EQ(state()["items"][0]["status"], "queued");
}

TEST_F(AppDelegateTest, SignalsSkipOrCloseTheConfirmation) {
  addItem("https://h.test/a");
  delegate->requestQuit(Q::signal);
  EXPECT_TRUE(alert.asked.empty());
  EXPECT_EQ(delegate->state(), St::quitting);
  settle();
  EXPECT_EQ(app.exits, 1);

  // A confirmation already up closes as if "Quit" was chosen.
  delegate = std::make_unique<AppDelegate>(defaults, alert, app);
  delegate->setModel(model.get());
  // The model outlived the first quit and is still marked as terminating. The mark is cleared so
  // that the second delegate finds a model in normal use.
  model->setTerminating(false);
  auto b = addItem("https://h.test/b");
  manager->resume(*manager->items()[0]);
  ASSERT_GE(manager->activeCount(), 1);
  delegate->requestQuit(Q::action);
  ASSERT_EQ(delegate->state(), St::confirming);
  delegate->requestQuit(Q::qtQuit);
  EXPECT_EQ(alert.closed, 1);
  EXPECT_EQ(delegate->state(), St::quitting);
  alert.answer(false);  // a late answer of the closed dialog changes nothing
  EXPECT_EQ(delegate->state(), St::quitting);
  settle();
  EXPECT_EQ(app.exits, 2);
}

TEST_F(AppDelegateTest, ARemovalAloneQuitsWithoutAsking) {
  auto a = addItem("https://h.test/a");
  // A runner that ignores cancellation keeps the item active, so the removal can't finish until
  // the test lets go.
  runner(0)->ignoreCancel(true);
  model->performRemoval(RemovalRequest{Uuid::random(), {a->id()}, false});
  // Still active while it stops: this quit asks; a removal of a stopped item does not.
  auto p = addItem("https://h.test/p", false);
  EXPECT_EQ(delegate->state(), St::running);
  runners->runner(0)->ignoreCancel(false);
  ASSERT_TRUE(waitFor([&] { return manager->activeCount() == 0; }));
  // Nothing is active any more but the removal is still pending. That is the state under test: the
  // quit has no one to ask, yet must not exit before the removal is through.
  ASSERT_FALSE(model->deleting().empty());
  delegate->requestQuit(Q::action);
  EXPECT_TRUE(alert.asked.empty());
  EXPECT_EQ(delegate->state(), St::quitting);
  settle();
  EXPECT_EQ(app.exits, 1);
  EXPECT_EQ(manager->item(a->id()), nullptr);
  EXPECT_NE(manager->item(p->id()), nullptr);
}

TEST_F(AppDelegateTest, ARequestAfterTheLastReportCompletesTheQuitInTheCall) {
  auto a = addItem("https://h.test/a");
  delegate->requestQuit(Q::signal);
  // Only the item's status is awaited here and the loop's clock is not moved, so the quit has not
  // noticed the stop and no exit has happened. The second request then completes it within the
  // call and turns the paused item into a queued one.
  ASSERT_TRUE(waitFor([&] { return a->status() == S::paused; }));
  EXPECT_EQ(app.exits, 0);
  delegate->requestQuit(Q::signal);
  EXPECT_EQ(app.exits, 1);
  EXPECT_EQ(a->status(), S::queued);
  EXPECT_EQ(state()["items"][0]["status"], "queued");
}

TEST_F(AppDelegateTest, AFailedQuitReportsAndShowsTheWindow) {
  addItem("https://h.test/stuck");
  auto r = runner(0);
  r->ignoreCancel(true);
  app.visible = false;
  delegate->requestQuit(Q::signal);
  loop.runPending();
  // The runner never stops, so after 60.1 seconds of loop time the delegate has given up and is
  // running again, with the terminating mark taken back.
  loop.advance(milliseconds(60100));
  EXPECT_EQ(delegate->state(), St::running);
  EXPECT_FALSE(model->isTerminating());
  EXPECT_EQ(model->errorMessage(),
            "Downloads are still stopping. Zelto stayed open to protect their resume data. Try "
            "quitting again when they are paused.");
  EXPECT_EQ(app.shown, 1);
  EXPECT_EQ(app.exits, 0);
  // The runner is released so that its download ends before the fixture is torn down.
  r->ignoreCancel(false);
  ASSERT_TRUE(waitFor([&] { return manager->activeCount() == 0; }));
}

TEST_F(AppDelegateTest, LastWindowClosed) {
  struct Case {
    bool showMenuBar, trayIcon;
    // The application outlives its last window only when the setting is on and the icon is really
    // shown; if either is missing, nothing would be left to reach it by.
    int exits;
  } cases[] = {{true, true, 0}, {false, true, 1}, {true, false, 1}};
  for (const auto& c : cases) {
    // Each case needs its own delegate, since one that has exited stays ended and would ignore the
    // next call.
    AppDelegate d(defaults, alert, app);
    d.setModel(model.get());
    defaults.setBool(AppSettings::showMenuBar, c.showMenuBar);
    app.trayIcon = c.trayIcon;
    app.exits = 0;
    d.lastWindowClosed();
    EXPECT_EQ(app.exits, c.exits) << c.showMenuBar << c.trayIcon;
  }
}

TEST_F(AppDelegateTest, OpenUrls) {
  const Url torrent = Url::fromFilePath(scratch / "a.torrent");
  const Url text = Url::fromFilePath(scratch / "notes.txt");
  const Url magnet = url("magnet:?xt=urn:btih:m");
  // A file that is no torrent is passed over without an item and without an error message.
  delegate->openUrls({text});
  EXPECT_TRUE(manager->items().empty());
  EXPECT_FALSE(model->errorMessage());
  delegate->openUrls({magnet, torrent});
  ASSERT_EQ(manager->items().size(), 2u);
  // The list puts the newest first, so the links stand in the reverse of the order in which they
  // were opened.
  EXPECT_EQ(manager->items()[0]->url(), torrent);
  EXPECT_EQ(manager->items()[1]->url(), magnet);
  EXPECT_EQ(app.shown, 2);
  // Once terminating, an opened link neither adds an item nor shows the window.
  model->setTerminating(true);
  delegate->openUrls({magnet});
  EXPECT_EQ(manager->items().size(), 2u);
  EXPECT_EQ(app.shown, 2);
}

TEST(NormalizeArgumentsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> urls;
  } cases[] = {
      {{"-platform", "offscreen", "magnet:?xt=urn:btih:a", "--style", "fusion", "-reverse"},
       {"magnet:?xt=urn:btih:a"}},
      {{"a.torrent", "../up/b c.torrent", "/abs/./x.torrent"},
       {"file:///work/here/a.torrent", "file:///work/up/b%20c.torrent", "file:///abs/x.torrent"}},
      {{"zelto://add?url=https://h.test/a", "https url", "c:file"},
       {"zelto://add?url=https://h.test/a", "file:///work/here/https%20url",
        "file:///work/here/c%3Afile"}},
      {{"zelto://bad link"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeArguments(c.args, "/work/here"), c.urls);
}

}  // namespace
}  // namespace zelto
