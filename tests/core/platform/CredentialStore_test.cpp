// test-labels: threaded
#include "platform/CredentialStore.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FakeCredentialStores.hpp"
#include "ManualClock.hpp"

using namespace std::chrono_literals;

namespace zelto {
namespace {

TEST(BoundedCredentialStore, PassesCallsThroughToTheBackend) {
  class Passing : public BlockingCredentialBackend {
   public:
    // Public, so the test can look at the entries directly, past the store under test.
    test::MemoryCredentialStore mem;
    CredentialStatus store(const std::string& i, const std::string& v) override {
      return mem.store(i, v);
    }
    CredentialRead read(const std::string& i) override { return mem.read(i); }
    CredentialStatus remove(const std::string& i) override { return mem.remove(i); }
    CredentialReadAll readAll() override { return mem.readAll(); }
    void removeAll(const std::vector<std::string>& ids) override { mem.removeAll(ids); }
    // The in-memory calls return far within the 5 s limit, so there is no blocked call to break
    // off.
    void cancelCurrent() override {}
  };
  auto backend = std::make_shared<Passing>();
  {
    // The inner scope matters: removeAll may still be running when it returns, and only the end of
    // the store makes it certain that the entries read below are final.
    BoundedCredentialStore store(backend, 5s);
    for (const char* id : {"B", "C", "D"}) EXPECT_TRUE(store.store(id, id).ok());
    auto all = store.readAll();
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.values, (std::map<std::string, std::string>{{"B", "B"}, {"C", "C"}, {"D", "D"}}));
    store.removeAll({"B", "D"});  // in the background, finished before the store is gone
  }
  EXPECT_EQ(backend->mem.entries(), (std::map<std::string, std::string>{{"C", "C"}}));

  BoundedCredentialStore store(backend, 5s);
  EXPECT_TRUE(store.store("A", "c=1").ok());
  auto r = store.read("A");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "c=1");
  EXPECT_TRUE(store.remove("A").ok());
  EXPECT_TRUE(store.remove("A").ok());  // missing entry: success
  r = store.read("A");
  // A missing entry is a successful read without a value, which callers can tell from a store that
  // failed.
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(store.isUnavailable());
}

TEST(BoundedCredentialStore, OneTimeOutMakesTheStoreUnavailableForTheRun) {
  auto backend = std::make_shared<test::BlockingCredentialBackendFake>();
  test::ManualClock clock;
  BoundedCredentialStore store(backend, 100ms, clock);
  auto call = std::async(std::launch::async, [&] { return store.store("A", "secret"); });
  backend->waitForCalls(1);  // the caller waits on the clock from before the call ran
  clock.advance(99ms);
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "gave up before the bound";
  clock.advance(1ms);
  auto status = call.get();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error->find("secret"), std::string::npos);
  EXPECT_TRUE(store.isUnavailable());
  EXPECT_EQ(backend->cancels(), 1);

  // Later calls fail at once (the clock no longer moves) without reaching the backend.
  EXPECT_FALSE(store.read("A").ok());
  EXPECT_FALSE(store.remove("A").ok());
  EXPECT_FALSE(store.store("B", "x").ok());
  EXPECT_EQ(backend->calls(), 1);
}

// A long list read in pages: each page answered within the bound, the whole read longer.
TEST(BoundedCredentialStore, AReadThatReportsEachStepMayOutlastTheBound) {
  class Paging : public test::BlockingCredentialBackendFake {
   public:
    explicit Paging(test::ManualClock& clock) : clock_(clock) {}
    CredentialReadAll readAll() override {
      CredentialReadAll all;
      for (int page = 0; page < 5; ++page) {
        clock_.advance(600ms);  // the daemon's work on one page
        all.values["id-" + std::to_string(page)] = "c=" + std::to_string(page);
        reportProgress();
      }
      return all;
    }

   private:
    test::ManualClock& clock_;
  };
  test::ManualClock clock;
  auto backend = std::make_shared<Paging>(clock);
  BoundedCredentialStore store(backend, 2s, clock);
  auto start = clock.now();
  auto all = store.readAll();
  ASSERT_TRUE(all.ok()) << *all.error;
  EXPECT_GT(clock.now() - start, 2s);
  EXPECT_EQ(all.values.size(), 5u);
  EXPECT_FALSE(store.isUnavailable());
  EXPECT_EQ(backend->cancels(), 0);
}

TEST(BoundedCredentialStore, CallsMadeLaterKeepTheStoresOrderAndRunBeforeItEnds) {
  auto backend = std::make_shared<test::BlockingCredentialBackendFake>();
  backend->setValues({{"A", "old"}});
  std::promise<std::pair<CredentialReadAll, std::thread::id>> read;
  std::vector<bool> stores;
  {
    BoundedCredentialStore store(backend, 1h);
    store.readAllLater([&](CredentialReadAll all) {
      read.set_value({std::move(all), std::this_thread::get_id()});
    });
    backend->waitForCalls(1);  // the caller went on while the keyring was silent
    store.storeLater("A", "new", [&](CredentialStatus s) { stores.push_back(s.ok()); });
    store.storeLater("B", "b", [&](CredentialStatus s) { stores.push_back(s.ok()); });
    // Queued behind the writes: otherwise "B" would come back after it was removed.
    store.removeAll({"B"});
    backend->release();
  }
  auto [all, thread] = read.get_future().get();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.values, (std::map<std::string, std::string>{{"A", "old"}}));
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(stores, (std::vector<bool>{true, true})) << "made before the store ended";
  EXPECT_EQ(backend->values(), (std::map<std::string, std::string>{{"A", "new"}}));
}

TEST(BoundedCredentialStore, AtTheEndAReadStillWaitingIsGivenUpAndAWriteIsStillMade) {
  auto backend = std::make_shared<test::BlockingCredentialBackendFake>();
  test::ManualClock clock;  // never moves: only the end can end the read
  std::optional<CredentialReadAll> read;
  std::vector<bool> stores;
  {
    std::jthread daemon([&] {
      backend->waitForCalls(2);  // the write reached the keyring, after the read
      backend->release();
    });
    BoundedCredentialStore store(backend, 5s, clock);
    store.readAllLater([&](CredentialReadAll all) { read = std::move(all); });
    backend->waitForCalls(1);
    store.storeLater("A", "a", [&](CredentialStatus s) { stores.push_back(s.ok()); });
    store.readAllLater([&](CredentialReadAll) { ADD_FAILURE() << "a queued read is dropped"; });
  }
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ok());
  EXPECT_EQ(stores, std::vector<bool>{true});
  EXPECT_EQ(backend->values(), (std::map<std::string, std::string>{{"A", "a"}}));
}

TEST(BoundedCredentialStore, DestructorDoesNotHangOnABackendThatIgnoresCancel) {
  // Set when the last owner lets the backend go: the abandoned worker, once its call returned.
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> backendGone = released->get_future();
  std::shared_ptr<test::BlockingCredentialBackendFake> backend(
      new test::BlockingCredentialBackendFake, [released](test::BlockingCredentialBackendFake* b) {
        delete b;
        released->set_value();
      });
  backend->ignoreCancel(true);
  test::ManualClock clock;
  {
    // One bound for the read, one for the destructor's wait on the call that never returns.
    std::jthread bounds([&] {
      backend->waitForCalls(1);
      clock.advance(50ms);
      clock.advanceOnceWaited(50ms);
    });
    BoundedCredentialStore store(backend, 50ms, clock);
    EXPECT_FALSE(store.read("A").ok());
  }
  backend->release();  // the abandoned call returns into state the worker still owns
  backend.reset();
  backendGone.wait();
}

}  // namespace
}  // namespace zelto
