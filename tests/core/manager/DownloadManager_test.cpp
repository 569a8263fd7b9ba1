// test-labels: threaded
#include "manager/DownloadManager.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ManagerFixture.hpp"
#include "ManualClock.hpp"
#include "StderrCapture.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using S = DownloadStatus;
namespace fs = std::filesystem;

// Shared helpers for the tests below. A test writes a state file, builds a manager over it, and
// then checks the list, the saved JSON, the keyring fake and the number of runners created.
class DownloadManagerTest : public test::ManagerFixture {
 protected:
  // A state file with these records and the given settings.
  void writeState(const json& items, json settings = json::object()) {
    // These settings are the baseline that later expectations lean on: a limit of 3 running
    // downloads, 16 connections each and autoStart on. The two torrent settings are left out on
    // purpose of the defaults, so a load has to supply them itself.
    json s = {{"items", items},
              {"maxConcurrentDownloads", 3},
              {"connectionsPerDownload", 16},
              {"defaultDirectory", dlUrl().text()},
              {"autoStart", true}};
    // The caller's settings are applied last, so they replace a baseline key of the same name or
    // add one the baseline lacks, such as torrentUploadLimitKB.
    for (auto& [k, v] : settings.items()) s[k] = v;
    writeStateText(s.dump());
  }
  json record(const std::string& id, const std::string& status, json extra = json::object()) {
    json r = {{"id", id},
              {"url", "https://example.com/" + id.substr(0, 4)},
              {"mirrors", json::array()},
              {"directory", dlUrl().text()},
              {"connections", 4},
              {"filename", "f"},
              {"status", status},
              {"receivedBytes", 0},
              {"averageBytesPerSecond", 0},
              {"addedAt", 700000000}};
    // Extras overwrite the base fields as well as adding new ones, which is how a record becomes a
    // torrent: passing a magnet link as url replaces the https one.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  // Builds a stable id from a number, written as eight hex digits: id(1) starts with 00000001 and
  // id(50) with 00000032. The text is 36 characters plus the terminator, so it fits the buffer of
  // 40 for any int.
  static std::string id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-0000-4000-8000-000000000000", n);
    return buf;
  }
  // Gives the file names in list order, so a test can compare a whole ordering at once.
  std::vector<std::string> names(const DownloadManager& m) {
    std::vector<std::string> out;
    for (const auto& i : m.items()) out.push_back(i->filename());
    return out;
  }
};

TEST_F(DownloadManagerTest, NamesNewDownloads) {
  struct Row {
    const char* url;
    std::optional<std::string> hint;
    const char* name;
  };
  const Row rows[] = {
      {"https://example.com/a%20b.zip", std::nullopt, "a b.zip"},
      {"https://example.com/dir/", std::nullopt, "dir"},
      {"https://example.com/", std::nullopt, "example.com"},
      {"https://example.com", std::nullopt, "example.com"},
      {"file:///", std::nullopt, "download"},
      {"magnet:?xt=urn:btih:abc", std::nullopt, "magnet link"},
      {"magnet:?xt=urn:btih:abc&dn=Ubuntu%20ISO", std::nullopt, "Ubuntu ISO"},
      {"https://example.com/linux.torrent", std::nullopt, "linux.torrent"},
      {"https://example.com/a.zip", std::string("my:file.zip"), "my_file.zip"},
      {"https://example.com/a.zip", std::string(""), "download"},
      {"magnet:?dn=x", std::string("given"), "given"},
  };
  auto m = make();
  for (const auto& r : rows) {
    // Added paused, so that naming is tested without a runner being created.
    auto item = m->add({.url = url(r.url), .filenameHint = r.hint, .startImmediately = false});
    EXPECT_EQ(item->filename(), r.name) << r.url;
  }
}

TEST_F(DownloadManagerTest, AddBuildsTheRecordSavesAndKeepsPausedOnesWaiting) {
  auto m = make();
  // Changed before the first add, because a download without its own connections value takes the
  // manager's value at that moment: a gets 100, while b asks for 5 and keeps 5.
  m->setConnectionsPerDownload(100);
  auto a = m->add({.url = url("https://example.com/f.iso"),
                   .mirrors = {url("https://m.example/f.iso")},
                   .sha256 = std::string("abc"),
                   .startImmediately = false});
  auto b = m->add({.url = url("https://example.com/f.iso"),
                   .directory = url("file:///elsewhere"),
                   .connections = 5,
                   .headers = {{"Referer", "r"}},
                   .startImmediately = false});
  // Both downloads have the same address, so this also shows that a repeated link makes a second
  // entry and not a reuse of the first.
  EXPECT_NE(a->id(), b->id());
  EXPECT_EQ(a->status(), S::paused);
  EXPECT_EQ(a->connections(), 100);
  EXPECT_EQ(a->directory(), dlUrl());
  EXPECT_EQ(a->mirrors().size(), 1u);
  EXPECT_EQ(a->expectedSHA256(), "abc");
  EXPECT_TRUE(a->headers().empty());
  // The item gives an empty map for headers, but the record underneath holds no value at all. That
  // difference is what keeps the headers key out of the saved JSON checked further down.
  EXPECT_FALSE(a->record().headers);
  EXPECT_FALSE(a->destination());
  EXPECT_EQ(b->connections(), 5);
  EXPECT_EQ(b->directory(), url("file:///elsewhere"));
  EXPECT_EQ(runners->count(), 0u);
  auto saved = state();
  ASSERT_EQ(saved["items"].size(), 2u);
  EXPECT_EQ(saved["items"][0]["status"], "paused");
  EXPECT_FALSE(saved["items"][0].contains("headers"));
  EXPECT_FALSE(saved["items"][0].contains("destination"));
  EXPECT_EQ(saved["items"][0]["mirrors"].size(), 1u);

  // From a text: one download per link, in the parser's order; no links adds nothing.
  fs::remove(stateFile());
  EXPECT_TRUE(m->add("no links here", std::nullopt, false).empty());
  // The state file was removed just before, so its absence proves that a text without links caused
  // no save.
  EXPECT_FALSE(fs::exists(stateFile()));
  auto added =
      m->add("get https://example.com/x.bin and magnet:?xt=urn:btih:1&dn=t", std::nullopt, false);
  ASSERT_EQ(added.size(), 2u);
  // The magnet link stands second in the text but comes first in the result, since the parser's
  // order is not the order of the text.
  EXPECT_EQ(added[0]->filename(), "t");
  EXPECT_EQ(added[1]->filename(), "x.bin");
  EXPECT_EQ(m->items().size(), 4u);
}

// The target is a gap in the list as it was before the move. Moving index 0 to gap 3 puts A in
// front of D and gives B, C, A, D. Several indexes keep their relative order: 0 and 2 to gap 4
// gives B, D, A, C.
TEST_F(DownloadManagerTest, MoveTable) {
  struct Row {
    std::set<int64_t> from;
    int64_t to;
    std::vector<std::string> expected;
    bool notifies;
  };
  // A target out of range is clamped: 10 means the end and -3 the start. An unknown source index
  // is refused instead, and it refuses the whole move: with 0 and 7, A stays where it is and no
  // one is notified. An empty set moves nothing but does notify.
  const Row rows[] = {
      {{0}, 3, {"B", "C", "A", "D"}, true},     {{3}, 0, {"D", "A", "B", "C"}, true},
      {{0, 2}, 4, {"B", "D", "A", "C"}, true},  {{1}, 10, {"A", "C", "D", "B"}, true},
      {{2}, -3, {"C", "A", "B", "D"}, true},    {{}, 0, {"A", "B", "C", "D"}, true},
      {{4}, 0, {"A", "B", "C", "D"}, false},    {{-1}, 2, {"A", "B", "C", "D"}, false},
      {{0, 7}, 2, {"A", "B", "C", "D"}, false},
  };
  for (const auto& r : rows) {
    // A new manager for each row, since a move changes the order that the next row takes for
    // granted.
    auto m = makeWithoutStateFile();
    for (const char* n : {"A", "B", "C", "D"}) {
      m->add({.url = url("https://example.com/x"),
              .filenameHint = std::string(n),
              .startImmediately = false});
    }
    int notified = 0;
    auto sub = m->subscribeList([&] { ++notified; });
    m->move(r.from, r.to);
    EXPECT_EQ(names(*m), r.expected);
    EXPECT_EQ(notified, r.notifies ? 1 : 0);
  }
  // An empty move is how the app saves after changing items directly.
  auto m = make();
  auto a = m->add({.url = url("https://example.com/x"), .startImmediately = false});
  a->setConnections(7);
  m->move({}, 0);
  EXPECT_EQ(state()["items"][0]["connections"], 7);
  fs::remove(stateFile());
  // Index 9 does not exist in a list of one, so the move is refused and, unlike the empty move
  // above, it saves nothing.
  m->move({9}, 0);
  EXPECT_FALSE(fs::exists(stateFile()));
}

// Each list change carries a kind and the ids it touched. A reorder reports no ids, and clearing
// with nothing completed still reports a removal, with an empty id list. Changing an item's status
// is not a list change, so it adds no entry here.
TEST_F(DownloadManagerTest, ListChangesSayWhatChanged) {
  using Kind = DownloadManager::ListChange::Kind;
  auto m = makeWithoutStateFile();
  std::vector<std::pair<Kind, std::vector<Uuid>>> heard;
  auto sub = m->subscribeListChanges(
      [&](const DownloadManager::ListChange& c) { heard.emplace_back(c.kind, c.ids); });
  auto add = [&] {
    return m->add({.url = url("https://example.com/x"), .startImmediately = false});
  };
  auto a = add();
  auto b = add();
  // Gap 2 is the end of a list of two, so a moves behind b. Both keep their ids, and the removal
  // that follows is by item and not by position.
  m->move({0}, 2);
  m->remove(*a, false);
  m->clearCompleted();
  b->setStatus(S::completed);
  m->clearCompleted();
  const std::vector<std::pair<Kind, std::vector<Uuid>>> expected = {
      {Kind::appended, {a->id()}}, {Kind::appended, {b->id()}}, {Kind::reordered, {}},
      {Kind::removed, {a->id()}},  {Kind::removed, {}},         {Kind::removed, {b->id()}},
  };
  EXPECT_EQ(heard, expected);
}

TEST_F(DownloadManagerTest, SettingsSaveOnEveryAssignmentButNotifyOnlyChanges) {
  auto m = make();
  std::vector<DownloadManager::Setting> heard;
  auto sub = m->subscribeSettings([&](DownloadManager::Setting s) { heard.push_back(s); });
  // 16 and true are the values the manager already has, so nothing is notified, yet the file must
  // appear because every assignment saves.
  m->setConnectionsPerDownload(16);
  m->setAutoStart(true);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(fs::exists(stateFile()));
  // Removed so that the next check proves a new save and does not just find the file left by the
  // earlier one.
  fs::remove(stateFile());
  m->setMaxConcurrentDownloads(3);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(fs::exists(stateFile()));
  // Assigning does not clamp. A negative limit is corrected only when a file is loaded, where -5
  // becomes 0.
  m->setTorrentUploadLimitKB(-5);  // stored as given
  m->setTorrentSeedAfterComplete(true);
  m->setDefaultDirectory(url("file:///other"));
  // One notification for each of the three assignments above that changed a value, and none for
  // the earlier ones that repeated it.
  EXPECT_EQ(heard.size(), 3u);
  auto s = state();
  EXPECT_EQ(s["torrentUploadLimitKB"], -5);
  EXPECT_EQ(s["torrentSeedAfterComplete"], true);
  EXPECT_EQ(s["defaultDirectory"], "file:///other");
}

TEST_F(DownloadManagerTest, PauseAndResumeOfDownloadsThatAreNotRunning) {
  auto m = make();
  m->setMaxConcurrentDownloads(0);  // nothing starts in this test
  auto q = m->add({.url = url("https://example.com/q")});
  auto p = m->add({.url = url("https://example.com/p"), .startImmediately = false});
  EXPECT_EQ(q->status(), S::queued);
  EXPECT_EQ(runners->count(), 0u);

  // Statuses are set directly on the item to reach states that would otherwise need a runner. The
  // file is then removed, so that any save by the next call would show.
  p->setStatus(S::failed);
  p->setErrorMessage("boom");
  fs::remove(stateFile());
  m->pause(*p);  // failed: nothing, no save
  EXPECT_EQ(p->status(), S::failed);
  EXPECT_FALSE(fs::exists(stateFile()));
  m->pause(*q);
  EXPECT_EQ(q->status(), S::paused);
  EXPECT_EQ(state()["items"][0]["status"], "paused");

  // Resuming a failed download queues it again and clears its old error. With the limit at 0 it
  // stays queued, where it would otherwise move on to probing.
  m->resume(*p);
  EXPECT_EQ(p->status(), S::queued);
  EXPECT_FALSE(p->errorMessage());
  fs::remove(stateFile());
  m->resume(*p);  // queued: nothing
  p->setStatus(S::completed);
  // A completed download is left alone by both resume and pause, and neither call saves.
  m->resume(*p);
  m->pause(*p);
  EXPECT_EQ(p->status(), S::completed);
  EXPECT_FALSE(fs::exists(stateFile()));

  // At this point q is paused and p is completed. The calls for all downloads skip the completed
  // one in the same way as the calls for one.
  m->resumeAll();
  EXPECT_EQ(q->status(), S::queued);
  m->pauseAll();
  EXPECT_EQ(q->status(), S::paused);
  EXPECT_EQ(p->status(), S::completed);
}

// Loading must fetch all cookies with one search and clearing must delete them with one batch,
// however many downloads there are. The counters on the keyring fake separate these batch calls
// from calls for a single entry.
TEST_F(DownloadManagerTest, CookiesComeBackInOneSearchAndLeaveInOneBatch) {
  std::vector<Uuid> ids;
  {
    // The inner scope ends the first manager, so the second one has to rebuild its list from the
    // state file and its cookies from the keyring.
    auto m = make();
    m->setMaxConcurrentDownloads(0);
    for (int i = 0; i < 5; ++i) {
      auto item = m->add({.url = url("https://example.com/" + std::to_string(i)),
                          .headers = {{"Cookie", "n=" + std::to_string(i)}},
                          .startImmediately = false});
      ids.push_back(item->id());
    }
  }
  ASSERT_EQ(keyring->entries().size(), 5u);

  auto m = make();
  // The counter covers both managers. The first started with an empty list and did not search, so
  // the single search belongs to this load.
  EXPECT_EQ(keyring->readAlls(), 1);
  EXPECT_EQ(keyring->reads(), 0);
  ASSERT_EQ(m->items().size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m->items()[i]->headers().at("Cookie"), "n=" + std::to_string(i));
  }
  // The statuses are set directly, so the one removal counted below comes from clearCompleted
  // alone.
  for (int i : {1, 3}) m->items()[i]->setStatus(S::completed);
  m->clearCompleted();
  EXPECT_EQ(keyring->removeAlls(), 1);
  EXPECT_EQ(keyring->removes(), 0);
  auto left = keyring->entries();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_FALSE(left.count(ids[1].text()));
  EXPECT_FALSE(left.count(ids[3].text()));
}

// While the credential read is pending, loaded downloads may not start, as they would run without
// their cookies. Downloads added in this run bring their own headers and need not wait. The wait
// ends either with an answer or when the time limit passes, and both endings are run.
TEST_F(DownloadManagerTest, AKeyringThatDoesNotAnswerHoldsBackOnlyLoadedDownloads) {
  enum class Then { answers, givesUp };
  for (Then then : {Then::answers, Then::givesUp}) {
    SCOPED_TRACE(then == Then::answers ? "answers" : "gives up");
    // A new factory for each pass, so that the runner counts start from zero.
    runners = std::make_shared<test::ScriptedRunnerFactory>();
    writeState(json::array({record(id(1), "queued"), record(id(2), "paused")}));
    auto backend = std::make_shared<test::BlockingCredentialBackendFake>();
    backend->setValues({{id(1), "c=1"}});
    // The time limit runs on this clock, so the case that gives up needs no real five seconds.
    test::ManualClock clock;
    auto store = std::make_shared<BoundedCredentialStore>(backend, std::chrono::seconds(5), clock);
    auto m = make(store);
    // The list is there before the keyring answered; the loaded downloads wait for their
    // cookies, a resumed one too, and a new download starts at once.
    ASSERT_EQ(m->items().size(), 2u);
    // Ensures that the read has reached the backend and is blocked there before anything else
    // happens. Without it, the steps below might run before there was a pending read to test.
    backend->waitForCalls(1);
    m->resume(*m->items()[1]);
    auto fresh = m->add({.url = url("https://example.com/new")});
    // Only the fresh download has a runner. The resumed one was loaded from the file, so it is
    // held back although the limit of 3 leaves room.
    EXPECT_EQ(runners->count(), 1u);
    EXPECT_EQ(fresh->status(), S::probing);
    // A new cookie is kept out of the file and stored behind the read, without waiting.
    auto withCookie = m->add({.url = url("https://example.com/c"),
                              .headers = {{"Cookie", "s=2"}},
                              .startImmediately = false});
    EXPECT_EQ(stateText().find("s=2"), std::string::npos);
    EXPECT_EQ(m->items()[0]->status(), S::queued);
    EXPECT_EQ(runners->count(), 1u);

    if (then == Then::answers) {
      backend->release();
    } else {
      // Moves the clock only once the store is waiting on it, so that the five seconds are counted
      // from the start of that wait.
      clock.advanceOnceWaited(std::chrono::seconds(5));
    }
    // The three are the fresh download and the two loaded ones. The download with the new cookie
    // was added paused and does not count.
    ASSERT_TRUE(waitFor([&] { return runners->count() == 3u; }));
    EXPECT_EQ(m->items()[0]->status(), S::probing);
    EXPECT_EQ(m->items()[1]->status(), S::probing);
    // After giving up, the download starts without its cookie and does not stay queued for good.
    EXPECT_EQ(m->items()[0]->headers().count("Cookie"), then == Then::answers ? 1u : 0u);
    EXPECT_FALSE(m->items()[1]->headers().count("Cookie"));
    if (then == Then::answers) {
      EXPECT_EQ(m->items()[0]->headers().at("Cookie"), "c=1");
      ASSERT_TRUE(waitFor([&] { return backend->values().count(withCookie->id().text()) > 0; }));
      EXPECT_EQ(backend->values().at(withCookie->id().text()), "s=2");
    }
    m.reset();
  }
}

// Fills every saved field with a value that differs from its default, saves, and loads into a
// second manager. Cookies must come back by way of the keyring, and live values such as speed and
// segments must not come back at all.
TEST_F(DownloadManagerTest, SaveLoadRoundTripKeepsEveryFieldAndTheCookieOutOfTheFile) {
  DownloadRecord before;
  {
    auto m = make();
    m->setMaxConcurrentDownloads(0);
    auto item = m->add({.url = url("https://example.com/f.iso"),
                        .mirrors = {url("https://m1.example/f.iso")},
                        .directory = url("file:///data/dl"),
                        .connections = 12,
                        .sha256 = std::string("ab12"),
                        .headers = {{"Cookie", "session=s3cr3t-value"},
                                    {"cookie", "lower=other-secret"},
                                    {"Referer", "https://example.com/page"}},
                        .startImmediately = false});
    item->setDestination(url("file:///data/dl/f.iso"));
    item->setFilename("f.iso");
    item->setStatus(S::failed);
    item->setTotalBytes(1000);
    item->setReceivedBytes(400);
    item->setAverageBytesPerSecond(12.75);
    item->setErrorMessage("Server returned HTTP 500");
    item->setCompletedAt(Date{700000123.456});
    item->setBytesPerSecond(50);  // live: not saved
    item->setSegments({{0, 9, 5, true, 0}});
    // The setters on the item do not save by themselves, so this empty move writes the values set
    // above.
    m->move({}, 0);
    // Taken while the manager is alive, as the reference that the reloaded record is compared
    // with.
    before = item->record();
    m->add({.url = url("https://example.com/plain"), .startImmediately = false});
  }
  const std::string bytes = stateText();
  EXPECT_EQ(bytes.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(bytes.find("other-secret"), std::string::npos);
  // Leaves out the first letter so that it finds both Cookie and cookie: the header name must be
  // gone from the file as well as the value.
  EXPECT_EQ(bytes.find("ookie"), std::string::npos);
  auto saved = state();
  // Only the cookie is taken out, so the other headers stay in the file. The second download has
  // none, and its headers key is left out.
  EXPECT_EQ(saved["items"][0]["headers"], json({{"Referer", "https://example.com/page"}}));
  EXPECT_FALSE(saved["items"][1].contains("headers"));
  for (const char* key : {"maxConcurrentDownloads", "connectionsPerDownload", "defaultDirectory",
                          "autoStart", "torrentUploadLimitKB", "torrentSeedAfterComplete"}) {
    EXPECT_TRUE(saved.contains(key)) << key;
  }
  // Of two spellings, the first in byte order gives the stored value.
  EXPECT_EQ(keyring->entries().at(before.id.text()), "session=s3cr3t-value");
  // Several saves have happened by now, yet the cookie was written to the store once.
  EXPECT_EQ(keyring->stores(), 1);

  auto m = make();
  ASSERT_EQ(m->items().size(), 2u);
  auto after = m->items()[0]->record();
  // The reloaded record equals the old one except for its headers: the two spellings come back as
  // the single name Cookie, with the value kept in the store.
  DownloadRecord expected = before;
  expected.headers =
      Headers{{"Cookie", "session=s3cr3t-value"}, {"Referer", "https://example.com/page"}};
  EXPECT_EQ(after, expected);
  EXPECT_EQ(m->items()[0]->bytesPerSecond(), 0);
  EXPECT_TRUE(m->items()[0]->segments().empty());
  EXPECT_EQ(m->maxConcurrentDownloads(), 1);  // 0 was saved; loads as 1
  EXPECT_EQ(m->items()[1]->filename(), "plain");

  // Known to the store already: further saves do not write it again.
  m->move({}, 0);
  m->move({}, 0);
  EXPECT_EQ(keyring->stores(), 1);
}

// Covers a state file that still holds a cookie. The value in the file wins over the one in the
// store, so no read is needed, and the next save moves it: the store gets old=1 in place of stale,
// and the file loses it.
TEST_F(DownloadManagerTest, ACookieLeftInTheFileIsUsedAndMovedToTheStore) {
  writeState(json::array({record(id(1), "paused", {{"headers", {{"Cookie", "old=1"}}}})}));
  keyring->put(id(1), "stale");
  auto m = make();
  EXPECT_EQ(m->items().at(0)->headers().at("Cookie"), "old=1");
  EXPECT_EQ(keyring->reads(), 0);
  m->move({}, 0);
  EXPECT_EQ(stateText().find("old=1"), std::string::npos);
  // The cookie was the only header, so the whole headers key goes and not just the entry.
  EXPECT_FALSE(state()["items"][0].contains("headers"));
  EXPECT_EQ(keyring->entries().at(id(1)), "old=1");
}

TEST_F(DownloadManagerTest, LoadingClampsSettingsAndResetsStatuses) {
  struct Row {
    const char* saved;
    bool autoStart;
    S loaded;
  };
  // A status that means work in progress cannot survive a restart, since no runner exists yet.
  // With autoStart on, queued, probing and downloading all load as queued; with it off they load
  // as paused. Paused, completed and failed load as they were saved.
  const Row rows[] = {
      {"queued", true, S::queued},      {"probing", true, S::queued},
      {"downloading", true, S::queued}, {"queued", false, S::paused},
      {"probing", false, S::paused},    {"downloading", false, S::paused},
      {"paused", true, S::paused},      {"completed", false, S::completed},
      {"failed", true, S::failed},
  };
  for (const auto& r : rows) {
    // The saved limit of 0 loads as 1, and that is why the one queued download can start at all.
    writeState(json::array({record(id(1), r.saved, {{"errorMessage", "kept"}})}),
               {{"autoStart", r.autoStart}, {"maxConcurrentDownloads", 0}});
    // The factory is shared by all rows and its count keeps growing, so each row checks the
    // difference.
    const size_t madeBefore = runners->count();
    auto m = make();
    ASSERT_EQ(m->items().size(), 1u);
    // A download that comes back queued is started by the first scheduling pass.
    const bool started = r.loaded == S::queued;
    EXPECT_EQ(m->items()[0]->status(), started ? S::probing : r.loaded)
        << r.saved << " autoStart " << r.autoStart;
    EXPECT_EQ(runners->count(), madeBefore + (started ? 1 : 0));
    if (r.loaded == S::failed || r.loaded == S::paused) {
      EXPECT_EQ(m->items()[0]->errorMessage(), "kept");
    }
  }

  struct SettingsRow {
    json saved;
    int64_t max, conns, upload;
    bool seed;
  };
  // In the first row 0 and -3 are both raised to 1, and the missing upload limit becomes 64. In
  // the second, 500 is kept because there is no such cap from above, and an upload limit of -5
  // becomes 0. A null limit is treated like a missing one.
  const SettingsRow settings[] = {
      {{{"maxConcurrentDownloads", 0}, {"connectionsPerDownload", -3}}, 1, 1, 64, false},
      {{{"maxConcurrentDownloads", 500}, {"torrentUploadLimitKB", -5}}, 500, 16, 0, false},
      {{{"torrentUploadLimitKB", nullptr}, {"torrentSeedAfterComplete", true}}, 3, 16, 64, true},
      {{{"torrentUploadLimitKB", 250}}, 3, 16, 250, false},
  };
  for (const auto& s : settings) {
    writeState(json::array(), s.saved);
    const std::string bytes = stateText();
    auto m = make();
    EXPECT_EQ(m->maxConcurrentDownloads(), s.max) << s.saved;
    EXPECT_EQ(m->connectionsPerDownload(), s.conns) << s.saved;
    EXPECT_EQ(m->torrentUploadLimitKB(), s.upload) << s.saved;
    EXPECT_EQ(m->torrentSeedAfterComplete(), s.seed) << s.saved;
    EXPECT_EQ(stateText(), bytes);  // loading never saves
    m->move({}, 0);
    // The first save writes the corrected values: a file that held -5 now holds 0, and one without
    // the key now has 64.
    EXPECT_EQ(state()["torrentUploadLimitKB"], s.upload);
    EXPECT_EQ(state()["torrentSeedAfterComplete"], s.seed);
  }
}

// Any fault in the file, even in one field of one record, rejects all of it. The manager starts
// with default settings and an empty list, and the old content is moved aside just before the
// first save would replace it.
TEST_F(DownloadManagerTest, AnUnusableStateFileIsPreservedAsideAndTheListStartsEmpty) {
  const std::string good = [&] {
    writeState(json::array({record(id(1), "paused")}));
    return stateText();
  }();
  json wrongType = json::parse(good);
  // The file is still valid JSON here, but a text stands where a number is required. The last case
  // is finer still: a status that differs only in its capital letter.
  wrongType["items"][0]["receivedBytes"] = "ten";
  const std::string cases[] = {
      "this is not JSON",
      good.substr(0, good.size() / 2),  // truncated
      wrongType.dump(),
      json::parse(good).dump().replace(json::parse(good).dump().find("paused"), 6, "Paused"),
  };
  for (const auto& content : cases) {
    // Starts each case with an empty data folder, without the file that the case before moved
    // aside.
    fs::remove_all(scratch / "data");
    writeStateText(content);
    test::StderrCapture capture;
    auto m = make();
    EXPECT_TRUE(m->items().empty());
    EXPECT_EQ(m->maxConcurrentDownloads(), 3);
    EXPECT_EQ(test::readFile(stateFile()), content);  // untouched until something saves
    m->add({.url = url("https://example.com/new"), .startImmediately = false});
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << capture.collect();
    EXPECT_TRUE(lines[0].starts_with("[WRN] state file unreadable, moved to " +
                                     (scratch / "data" / "state.json.corrupt-").string()))
        << lines[0];
    // Takes the path from the warning itself, as the end of the file name varies. The search finds
    // the space before the word, so adding 4 skips the word and both spaces.
    fs::path aside = lines[0].substr(lines[0].find(" to ") + 4);
    EXPECT_EQ(test::readFile(aside), content);
    EXPECT_EQ(state()["items"].size(), 1u);
    // Later saves just write.
    test::StderrCapture quiet;
    m->move({}, 0);
    EXPECT_EQ(quiet.collect(), "");
  }
}

TEST_F(DownloadManagerTest, AFailingStoreStillWritesTheFileAndWarnsOncePerDownload) {
  auto failing = std::make_shared<test::FailingCredentialStore>();
  test::StderrCapture capture;
  // Declared outside the inner scope because the expected warnings need the ids after the manager
  // is gone.
  std::shared_ptr<DownloadItem> a, b;
  {
    auto m = make(failing);
    a = m->add({.url = url("https://example.com/a"),
                .headers = {{"Cookie", "sekrit-a"}},
                .startImmediately = false});
    b = m->add({.url = url("https://example.com/b"),
                .headers = {{"cookie", "sekrit-b"}, {"Referer", "r"}},
                .startImmediately = false});
    // Together with the two adds this makes four saves with a failing store. There must still be
    // only two warnings in the end, one for each download.
    m->move({}, 0);
    m->move({}, 0);
    EXPECT_EQ(a->headers().at("Cookie"), "sekrit-a");  // kept in memory for this run
    const std::string bytes = stateText();
    EXPECT_EQ(bytes.find("sekrit"), std::string::npos);
    EXPECT_EQ(state()["items"].size(), 2u);
    EXPECT_FALSE(state()["items"][0].contains("headers"));
  }
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u) << capture.collect();
  // The warning names the download by id and gives the store's error, but no cookie value. The
  // last check on this capture searches for the common start of both values.
  EXPECT_EQ(lines[0],
            "[WRN] cookie for " + a->id().text() +
                " not stored in the credential store: " + test::FailingCredentialStore::errorText);
  EXPECT_EQ(lines[1],
            "[WRN] cookie for " + b->id().text() +
                " not stored in the credential store: " + test::FailingCredentialStore::errorText);
  EXPECT_EQ(capture.collect().find("sekrit"), std::string::npos);

  // After a restart the cookie is gone; a failed read is silent.
  test::StderrCapture again;
  auto m = make(failing);
  EXPECT_FALSE(m->items()[0]->headers().count("Cookie"));
  EXPECT_EQ(again.collect(), "");
}

// Only the user's own downloads folder may be created. A folder chosen elsewhere may sit on a
// drive that is not mounted, and making it could put the files in the wrong place.
TEST_F(DownloadManagerTest, TheUsersDownloadsFolderIsMadeWhenMissingAndNoOtherFolderIs) {
  ASSERT_FALSE(fs::exists(dl()));
  {
    auto m = make();
    EXPECT_TRUE(fs::is_directory(dl())) << "the default folder, made at start";
    fs::remove(dl());
    // Appending an empty part gives the path a trailing slash, and it must still be recognised as
    // the downloads folder.
    EXPECT_TRUE(m->makeUserDownloadsFolder(Url::fromFilePath(dl() / "")));
    EXPECT_TRUE(fs::is_directory(dl()));
    EXPECT_FALSE(m->makeUserDownloadsFolder(Url::fromFilePath(scratch / "chosen")));
    EXPECT_FALSE(fs::exists(scratch / "chosen"));
  }
  fs::remove(dl());
  writeState(json::array(), {{"defaultDirectory", Url::fromFilePath(scratch / "chosen").text()}});
  // The default folder now points elsewhere, so starting creates neither that folder nor the
  // downloads folder.
  auto m = make();
  EXPECT_FALSE(fs::exists(scratch / "chosen")) << "a folder the user chose stays missing";
  EXPECT_FALSE(fs::exists(dl()));
}

// Cookie entries live outside the state file, so each way of taking a download off the list has to
// delete its entry too, or it would stay in the keyring with no download to own it.
TEST_F(DownloadManagerTest, RemoveAndClearDeleteTheCookieEntry) {
  auto m = make();
  auto a = m->add({.url = url("https://example.com/a"),
                   .headers = {{"Cookie", "x=1"}},
                   .startImmediately = false});
  auto b = m->add({.url = url("https://example.com/b"),
                   .headers = {{"Cookie", "y=1"}},
                   .startImmediately = false});
  auto c = m->add({.url = url("https://example.com/c"), .startImmediately = false});
  ASSERT_EQ(keyring->entries().size(), 2u);
  m->remove(*a, false);
  EXPECT_FALSE(keyring->entries().count(a->id().text()));
  EXPECT_EQ(m->items().size(), 2u);

  int notified = 0;
  auto sub = m->subscribeList([&] { ++notified; });
  fs::remove(stateFile());
  m->clearCompleted();  // nothing completed: still notifies and saves
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(fs::exists(stateFile()));
  EXPECT_EQ(m->items().size(), 2u);
  b->setStatus(S::completed);
  m->clearCompleted();
  EXPECT_EQ(m->items().size(), 1u);
  EXPECT_EQ(m->items()[0], c);
  EXPECT_TRUE(keyring->entries().empty());
}

// Destinations come from the state file, so deletion must hold to the downloads folder even for
// paths with dots, paths through links and the root. Each file is created up front, and the two
// lists at the end say which must be gone and which must remain.
TEST_F(DownloadManagerTest, RemoveWithFilesDeletesOnlyInsideTheDownloadsFolder) {
  const fs::path root = scratch.path();
  const fs::path d = dl();
  for (const char* f : {"dl/f",
                        "dl/f.part",
                        "dl/f.zelto",
                        "dl/g",
                        "dl/g.part",
                        "dl/g.zelto",
                        "dl/keep",
                        "x",
                        "x.part",
                        "x.zelto",
                        "sentinel",
                        "outside/inner",
                        "outside/inner.part",
                        "dl/u",
                        "dl/u.zelto",
                        "dl/u.part/inside",
                        "dl/movie/a.mkv",
                        "dl/movie/sub/b.srt",
                        "dl/song.flac",
                        "outside/t"}) {
    scratch.write(f, "data");
  }
  // One link leads to a folder outside and the other to a file outside. A path through the first
  // must delete nothing, while a destination that is the second loses the link but not its target.
  fs::create_directory_symlink(root / "outside", d / "link");
  fs::create_symlink(root / "sentinel", d / "ln");
  struct Row {
    const char* what;
    std::string destination;  // file URL path; "" for none
    const char* status;
    bool torrent = false;
  };
  // A completed download loses its file and both side files, so f, f.part and f.zelto all go. A
  // paused one loses only the side files, so g stays. A torrent is the exception: unfinished, it
  // still loses the file or folder under its name, with everything inside.
  const Row rows[] = {
      {"completed", (d / "f").string(), "completed"},
      {"paused keeps the file itself", (d / "g").string(), "paused"},
      {"dot-dot", (d / "..").string(), "completed"},
      {"dot", (d / ".").string(), "completed"},
      {"root", "/", "completed"},
      {"dot-dot then a name", (d / ".." / "x").string(), "completed"},
      {"through a link", (d / "link" / "inner").string(), "completed"},
      {"a link itself", (d / "ln").string(), "completed"},
      {"no destination", "", "completed"},
      // A part "file" that is a full folder cannot go; the others go all the same.
      {"one that cannot go", (d / "u").string(), "completed"},
      // A torrent's partial data is its file or folder under its recorded name.
      {"unfinished torrent: its folder", (d / "movie").string(), "paused", true},
      {"unfinished torrent: its file", (d / "song.flac").string(), "failed", true},
      {"torrent named dot-dot", (d / "..").string(), "paused", true},
      {"torrent through a link", (d / "link" / "t").string(), "paused", true},
  };
  json items = json::array();
  int n = 1;
  for (const auto& r : rows) {
    json extra = json::object();
    if (!r.destination.empty()) extra["destination"] = "file://" + r.destination;
    // The magnet link replaces the address given by record, and that is what makes the row a
    // torrent.
    if (r.torrent) extra["url"] = "magnet:?xt=urn:btih:" + std::to_string(n);
    items.push_back(record(id(n++), r.status, extra));
  }
  writeState(items);
  auto m = make();
  ASSERT_EQ(m->items().size(), std::size(rows));
  // Each removal changes the manager's list, so the loop runs over a list taken beforehand.
  auto snapshot = m->items();
  for (const auto& item : snapshot) m->remove(*item, true);
  EXPECT_TRUE(m->items().empty());

  // The status is read without following links, so dl/ln is tested as a link and not through the
  // file it points to.
  for (const char* gone : {"dl/f", "dl/f.part", "dl/f.zelto", "dl/g.part", "dl/g.zelto", "dl/ln",
                           "dl/u.zelto", "dl/u", "dl/movie", "dl/song.flac"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
  }
  for (const char* kept : {"dl/g", "dl/keep", "x", "x.part", "x.zelto", "sentinel", "outside/inner",
                           "outside/inner.part", "dl/link", "dl/u.part/inside", "outside/t"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / kept))) << kept;
  }
  EXPECT_TRUE(fs::is_directory(d));

  // Without deleteFiles nothing is touched.
  scratch.write("dl/h", "data");
  scratch.write("dl/h.part", "data");
  writeState(json::array(
      {record(id(50), "completed", {{"destination", "file://" + (d / "h").string()}})}));
  auto m2 = make();
  m2->remove(*m2->items()[0], false);
  EXPECT_TRUE(fs::exists(d / "h"));
  EXPECT_TRUE(fs::exists(d / "h.part"));
}

// Counts the saves that replace the state file from now on.
class SaveCounter {
 public:
  // Non-blocking, so that reading an empty queue returns an error at once and ends the loop in
  // count, where a blocking read would hang the test.
  explicit SaveCounter(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Watches the folder for files renamed into it, since a save puts the finished file in place
    // by a rename. A watch on the file itself would stay with the old file once it was replaced.
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~SaveCounter() { close(fd_); }
  // Reads all waiting events and returns the total since construction, not since the last call.
  // After two saves it gives 2, even if the first was counted earlier.
  int count() {
    // The buffer is read through a pointer to the event type, so it needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      // One read can return several events of different sizes. Each is a fixed header followed by
      // len bytes of name, so the step must add both, or the next header would be read from the
      // middle of a name.
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && std::string(e->name) == "state.json") ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

TEST_F(DownloadManagerTest, PauseAllAndResumeAllWriteTheFileOnce) {
  auto m = make();
  m->setMaxConcurrentDownloads(0);
  for (int i = 0; i < 5; ++i) m->add({.url = url("https://example.com/" + std::to_string(i))});
  // Lets the saves from the setup reach the disk before the watch begins, so that they are not
  // counted.
  ASSERT_TRUE(m->flush());
  SaveCounter saves(scratch / "data");
  m->pauseAll();
  ASSERT_TRUE(m->flush());
  EXPECT_EQ(saves.count(), 1);
  auto saved = state();  // the loop must not run over a temporary
  for (const auto& s : saved["items"]) EXPECT_EQ(s["status"], "paused");
  m->resumeAll();
  ASSERT_TRUE(m->flush());
  // The counter is cumulative: one save for the pause and one for the resume.
  EXPECT_EQ(saves.count(), 2);
  saved = state();
  for (const auto& s : saved["items"]) EXPECT_EQ(s["status"], "queued");
  m->pauseAll();
  m->pauseAll();  // nothing left to pause: no save
  ASSERT_TRUE(m->flush());
  EXPECT_EQ(saves.count(), 3);
}

// An action on n downloads, and adding n links, costs one save, at most one list notification
// and one scheduler pass, at the sizes where one per item froze the app for seconds.
TEST_F(DownloadManagerTest, BatchesSaveOnceNotifyOnceAndScheduleOnce) {
  using Kind = DownloadManager::ListChange::Kind;
  auto m = make();
  std::vector<Kind> heard;
  size_t heardIds = 0;
  auto sub = m->subscribeListChanges([&](const DownloadManager::ListChange& c) {
    heard.push_back(c.kind);
    heardIds += c.ids.size();
  });
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "see https://example.com/f" + std::to_string(i) + ".bin\n";
  // Takes the first n entries as a list of its own, so that a step can change the manager's list
  // while using it. The list must hold at least n entries.
  auto first = [&](size_t n) {
    return std::vector<DownloadManager::ItemPtr>(m->items().begin(),
                                                 m->items().begin() + static_cast<long>(n));
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<Kind> notes;
    size_t ids;
    size_t starts = 0;  // one scheduler pass starts no more than the limit of 3
  };
  // The steps run in order and build on each other. The list grows to 6,000 and then 8,000, and
  // removing 1,356 leaves 6,644. Steps that only change statuses expect no list notification, and
  // the two that resume start exactly 3 downloads.
  const Step steps[] = {
      {"6,000 links from a text",
       [&] { m->add(text, std::nullopt, false); },
       {Kind::appended},
       6000},
      {"2,000 downloads with their own fields",
       [&] {
         std::vector<DownloadManager::NewDownload> more;
         for (int i = 0; i < 2000; ++i) {
           more.push_back({.url = url("https://example.com/g" + std::to_string(i)),
                           .connections = 4,
                           .startImmediately = false});
         }
         m->add(std::move(more));
       },
       {Kind::appended},
       2000},
      {"resuming 2,000", [&] { m->resume(first(2000)); }, {}, 0, 3},
      {"pausing them again", [&] { m->pause(first(2000)); }, {}, 0},
      {"removing 1,356", [&] { m->remove(first(1356), false); }, {Kind::removed}, 1356},
      {"Resume All over 641 failed",
       [&] {
         // Setting a status on an item submits no save, so the single save expected for this step
         // belongs to resumeAll.
         for (const auto& i : first(641)) i->setStatus(S::failed);
         m->resumeAll();
       },
       {},
       0,
       3},
      {"Pause All", [&] { m->pauseAll(); }, {}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    heard.clear();
    heardIds = 0;
    // Submissions and runner counts grow through the whole test, so each step is measured against
    // the values from just before it.
    const uint64_t before = m->stateWriter()->submissions();
    const size_t started = runners->count();
    step.run();
    EXPECT_EQ(m->stateWriter()->submissions() - before, 1u);
    EXPECT_EQ(heard, step.notes);
    EXPECT_EQ(heardIds, step.ids);
    EXPECT_EQ(runners->count() - started, step.starts);
  }
  EXPECT_EQ(m->items().size(), 6644u);
  // The removal took f0 to f1355 from the front, so f1356 now leads. The downloads added second
  // still stand behind the links from the text.
  EXPECT_EQ(m->items().front()->filename(), "f1356.bin");
  EXPECT_EQ(m->items().back()->filename(), "g1999");
}

// Without a state file the manager works in memory only. Adding a download and changing a setting
// would both save otherwise, and here not even the data folder may appear.
TEST_F(DownloadManagerTest, WithoutAStateFileNothingIsLoadedOrSaved) {
  auto m = makeWithoutStateFile();
  EXPECT_EQ(m->defaultDirectory(), dlUrl());
  m->add({.url = url("https://example.com/a"), .startImmediately = false});
  m->setAutoStart(false);
  EXPECT_FALSE(fs::exists(scratch / "data"));
}

}  // namespace
}  // namespace zelto
