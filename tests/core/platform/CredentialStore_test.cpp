// test-labels: threaded
#include "platform/CredentialStore.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FakeCredentialStores.hpp"

using namespace std::chrono_literals;

namespace zelto {
namespace {

TEST(BoundedCredentialStore, PassesCallsThroughToTheBackend) {
  class Passing : public BlockingCredentialBackend {
   public:
    test::MemoryCredentialStore mem;
    CredentialStatus store(const std::string& i, const std::string& v) override {
      return mem.store(i, v);
    }
    CredentialRead read(const std::string& i) override { return mem.read(i); }
    CredentialStatus remove(const std::string& i) override { return mem.remove(i); }
    CredentialReadAll readAll() override { return mem.readAll(); }
    void removeAll(const std::vector<std::string>& ids) override { mem.removeAll(ids); }
    void cancelCurrent() override {}
  };
  auto backend = std::make_shared<Passing>();
  {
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
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(store.isUnavailable());
}

TEST(BoundedCredentialStore, OneTimeOutMakesTheStoreUnavailableForTheRun) {
  auto backend = std::make_shared<test::BlockingCredentialBackendFake>();
  BoundedCredentialStore store(backend, 100ms);
  auto start = std::chrono::steady_clock::now();
  auto status = store.store("A", "secret");
  EXPECT_FALSE(status.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(status.error->find("secret"), std::string::npos);
  EXPECT_TRUE(store.isUnavailable());
  EXPECT_EQ(backend->cancels(), 1);

  // Later calls fail at once without reaching the backend.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.read("A").ok());
  EXPECT_FALSE(store.remove("A").ok());
  EXPECT_FALSE(store.store("B", "x").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(backend->calls(), 1);
}

// A long list read in pages: each page answered within the bound, the whole read longer.
TEST(BoundedCredentialStore, AReadThatReportsEachStepMayOutlastTheBound) {
  class Paging : public test::BlockingCredentialBackendFake {
   public:
    CredentialReadAll readAll() override {
      CredentialReadAll all;
      for (int page = 0; page < 5; ++page) {
        std::this_thread::sleep_for(600ms);  // the daemon's work on one page
        all.values["id-" + std::to_string(page)] = "c=" + std::to_string(page);
        reportProgress();
      }
      return all;
    }
  };
  auto backend = std::make_shared<Paging>();
  BoundedCredentialStore store(backend, 2s);
  auto start = std::chrono::steady_clock::now();
  auto all = store.readAll();
  ASSERT_TRUE(all.ok()) << *all.error;
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(all.values.size(), 5u);
  EXPECT_FALSE(store.isUnavailable());
  EXPECT_EQ(backend->cancels(), 0);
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
  auto start = std::chrono::steady_clock::now();
  {
    BoundedCredentialStore store(backend, 50ms);
    EXPECT_FALSE(store.read("A").ok());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  backend->release();  // the abandoned call returns into state the worker still owns
  backend.reset();
  backendGone.wait();
}

}  // namespace
}  // namespace zelto
