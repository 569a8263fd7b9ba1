// test-labels: threaded
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ManagerFixture.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/JobFile.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using S = DownloadStatus;
namespace fs = std::filesystem;
using ItemPtr = std::shared_ptr<DownloadItem>;

class InboxIntakeTest : public test::ManagerFixture {
 protected:
  // The tests rely on the manager using this same folder under its data directory.
  fs::path inbox() const { return scratch / "data/inbox"; }
  fs::path job(const std::string& name, const json& content) {
    return scratch.write(inbox() / name, content.dump());
  }
  // Sorted because directory iteration has no specified order, so the lists can be compared
  // exactly.
  std::vector<std::string> inboxNames() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(inbox())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  ItemPtr add(const std::string& u, bool start) {
    return m->add({.url = url(u), .startImmediately = start});
  }
  // The items added by the inbox, after the ones already there.
  std::vector<ItemPtr> itemsFrom(size_t first) const {
    // The count taken before a pass serves as the start index, which holds because new items go to
    // the end. It must not exceed the current size.
    return {m->items().begin() + static_cast<long>(first), m->items().end()};
  }

  // Stays null until a test calls make(), so that a test can put files in the inbox before the
  // manager exists.
  std::unique_ptr<DownloadManager> m;
};

// Only names ending in lower-case .zeltojob belong to the inbox. Those are deleted even when their
// content is unusable, while other files stay untouched.
TEST_F(InboxIntakeTest, APassTakesValidJobsAndDeletesEveryJobFile) {
  m = make();
  job("good.zeltojob", {{"url", "https://a.example/f.zip"}});
  job("upper.ZELTOJOB", {{"url", "https://a.example/kept.zip"}});
  scratch.write(inbox() / "notes.txt", "https://a.example/notes");
  // From here on come four unusable jobs: cut-off JSON, an array instead of an object, plain text,
  // and an object without a url. None may add an item or stop the pass from reaching
  // good.zeltojob.
  scratch.write(inbox() / "broken.zeltojob", "{\"url\":");
  scratch.write(inbox() / "array.zeltojob", R"([{"url":"https://a.example/x"}])");
  scratch.write(inbox() / "text.zeltojob", "https://a.example/x");
  job("nourl.zeltojob", {{"cookie", "a"}});

  m->ingestInbox();
  ASSERT_EQ(m->items().size(), 1u);
  EXPECT_EQ(m->items()[0]->url().text(), "https://a.example/f.zip");
  EXPECT_EQ(inboxNames(), (std::vector<std::string>{"notes.txt", "upper.ZELTOJOB"}));
  // Jobs can carry cookies, so only the owner may enter or list the folder.
  EXPECT_EQ(fs::status(inbox()).permissions(), fs::perms(0700));
}

// A completed or failed download does not block its URL from being added again. Duplicates within
// one pass count too: new-1 and new-2 yield a single item, so six jobs add three.
TEST_F(InboxIntakeTest, DuplicatesOfWaitingRunningOrPausedDownloadsAreDropped) {
  m = make();
  auto paused = add("https://a.example/paused", false);
  auto running = add("https://a.example/running", true);
  auto done = add("https://a.example/done", false);
  done->setStatus(S::completed);
  auto failed = add("https://a.example/failed", false);
  failed->setStatus(S::failed);
  ASSERT_EQ(running->status(), S::probing);

  for (const char* u : {"https://a.example/paused", "https://a.example/running",
                        "https://a.example/done", "https://a.example/failed"}) {
    job(std::string(u).substr(18) + ".zeltojob", {{"url", u}});
  }
  job("new-1.zeltojob", {{"url", "https://a.example/new"}});
  job("new-2.zeltojob", {{"url", "https://a.example/new"}});
  m->ingestInbox();

  std::vector<std::string> added;
  // The first four items are the ones added by hand above.
  for (const auto& i : itemsFrom(4)) added.push_back(i->url().text());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"https://a.example/done", "https://a.example/failed",
                                             "https://a.example/new"}));
  EXPECT_TRUE(inboxNames().empty());
}

// A folder that is relative, climbs with "..", or lies in a hidden directory below home is
// replaced by the default one, and the job is still taken. An empty cookie gives no header. The
// name comes from the hint, with ":" turned into "_", else from the URL path, the magnet's dn, or
// the host.
TEST_F(InboxIntakeTest, JobMembersBecomeHeadersFolderAndName) {
  m = make();
  const fs::path dflt = *m->defaultDirectory().filePath();
  struct Case {
    const char* name;
    json job;
    Headers headers;
    fs::path folder;
    std::string filename;
  } cases[] = {
      {"all headers",
       {{"url", "https://a.example/1/f.zip"},
        {"cookie", "sid=1"},
        {"referrer", "https://a.example/page"},
        {"userAgent", "Browser/1"}},
       {{"Cookie", "sid=1"}, {"Referer", "https://a.example/page"}, {"User-Agent", "Browser/1"}},
       dflt,
       "f.zip"},
      {"empty cookie",
       {{"url", "https://a.example/2/f.zip"}, {"cookie", ""}, {"referrer", "r"}},
       {{"Referer", "r"}},
       dflt,
       "f.zip"},
      {"tilde folder and a name hint",
       {{"url", "https://a.example/3/f.zip"}, {"directory", "~/Videos"}, {"filename", "my:f.zip"}},
       {},
       scratch / "Videos",
       "my_f.zip"},
      {"absolute folder",
       {{"url", "https://a.example/"}, {"directory", "/srv/media"}},
       {},
       "/srv/media",
       "a.example"},
      {"hidden folder below home",
       {{"url", "magnet:?xt=urn:btih:1&dn=Ubuntu%20ISO"}, {"directory", "~/.config/autostart"}},
       {},
       dflt,
       "Ubuntu ISO"},
      {"relative folder",
       {{"url", "https://a.example/6/g.bin"}, {"directory", "x/y"}},
       {},
       dflt,
       "g.bin"},
      {"climbing folder",
       {{"url", "https://a.example/7/g.bin"}, {"directory", "/srv/../etc"}},
       {},
       dflt,
       "g.bin"},
  };
  // All cases share one manager, so each needs its own URL or it would be dropped as a duplicate.
  // The file name can be reused because every pass deletes the job.
  for (const Case& c : cases) {
    size_t before = m->items().size();
    job("j.zeltojob", c.job);
    m->ingestInbox();
    ASSERT_EQ(m->items().size(), before + 1) << c.name;
    const ItemPtr& item = m->items().back();
    EXPECT_EQ(item->headers(), c.headers) << c.name;
    EXPECT_EQ(item->directory().filePath(), c.folder) << c.name;
    EXPECT_EQ(item->filename(), c.filename) << c.name;
    EXPECT_EQ(item->connections(), m->connectionsPerDownload()) << c.name;
    EXPECT_TRUE(item->mirrors().empty());
  }
}

TEST_F(InboxIntakeTest, JobsAreQueuedWhateverAutoStartSays) {
  m = make();
  m->setAutoStart(false);
  // With a single slot, taken by the busy download, the job has to wait, which makes its queued
  // status observable.
  m->setMaxConcurrentDownloads(1);
  add("https://a.example/busy", true);
  job("j.zeltojob", {{"url", "https://a.example/from-job"}});
  m->ingestInbox();
  ASSERT_EQ(m->items().size(), 2u);
  ItemPtr fromJob = m->items()[1];
  EXPECT_EQ(fromJob->status(), S::queued);
  // The saved state must agree with the item in memory.
  EXPECT_EQ(state()["items"][1]["status"], "queued");

  auto r = runners->runner(0);
  // Wait until the runner has been entered before finishing it. Its end frees the only slot, and
  // the queued job then starts although auto-start is off.
  ASSERT_TRUE(r && r->waitEntered());
  r->finish(DownloadResult{});
  EXPECT_TRUE(waitFor([&] { return fromJob->status() == S::probing; }));
}

TEST_F(InboxIntakeTest, AJobsCookieNeverReachesTheStateFile) {
  m = make();
  job("j.zeltojob", {{"url", "https://a.example/f.zip"}, {"cookie", "sid=very-secret"}});
  m->ingestInbox();
  ASSERT_EQ(m->items().size(), 1u);
  EXPECT_EQ(stateText().find("very-secret"), std::string::npos) << stateText();
  bool inStore = false;
  // Only the stored values are searched, so the test does not depend on how entries are keyed.
  for (auto& [id, value] : keyring->entries()) inStore = inStore || value == "sid=very-secret";
  EXPECT_TRUE(inStore);

  // Back after a restart, from the credential store.
  m.reset();
  // The reset comes first because the assignment alone would build the second manager while the
  // first was still alive.
  m = make();
  ASSERT_EQ(m->items().size(), 1u);
  EXPECT_EQ(m->items()[0]->headers().at("Cookie"), "sid=very-secret");
}

// No ingestInbox() call here: creating the manager has to take the waiting job by itself.
TEST_F(InboxIntakeTest, JobsWaitingAtStartUpAreTaken) {
  job("early.zeltojob", {{"url", "https://a.example/early"}});
  m = make();
  ASSERT_EQ(m->items().size(), 1u);
  EXPECT_TRUE(inboxNames().empty());
}

TEST_F(InboxIntakeTest, AJobWrittenLaterArrivesThroughTheWatcher) {
  m = make();
  JobFile::Job j;
  j.url = url("https://a.example/later");
  JobFile::write(inbox(), j);
  ASSERT_TRUE(waitFor([&] { return m->items().size() == 1; }));
  // Runs whatever is still pending, so that a late second notice for the same file would show up
  // as an extra item.
  loop.runPending();
  EXPECT_EQ(m->items().size(), 1u);
  EXPECT_TRUE(inboxNames().empty());
}

TEST_F(InboxIntakeTest, WithoutADataFolderThereIsNoInbox) {
  m = makeWithoutStateFile();
  // Without a state file the pass must do nothing, and in particular must not create the folder.
  m->ingestInbox();
  EXPECT_FALSE(fs::exists(inbox()));
}

}  // namespace
}  // namespace zelto
