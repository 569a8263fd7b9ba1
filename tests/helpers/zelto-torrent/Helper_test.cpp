// test-link: zelto_torrent_peer
// The real helper against libtorrent peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <nlohmann/json.hpp>

#include "FaultServer.hpp"
#include "ScratchDir.hpp"
#include "TorrentPeer.hpp"
#include "platform/Process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using zelto::ChildProcess;
using zelto::test::makeFolderTorrent;
using zelto::test::makeTorrent;
using zelto::test::readFile;
using zelto::test::TorrentFixture;
using zelto::test::TorrentPeer;

namespace {

// The built program is run as a separate process, so it has to exist in the build folder before
// these tests start; linking the test does not need it.
const fs::path helperPath = fs::path(ZELTO_BUILD_DIR) / "torrent-helper" / "zelto-torrent";

// Runs the helper and collects its output lines on a reader thread.
class HelperRun {
 public:
  // `env`: variables set for the helper, as the bridge sets them.
  explicit HelperRun(std::vector<std::string> args,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    process_ = ChildProcess::make(helperPath, std::move(args));
    for (const auto& [name, value] : env) process_->setEnvironment(name, value);
    process_->spawn();
    reader_ = std::thread([this] { readLoop(); });
  }
  ~HelperRun() {
    process_->terminate();
    reader_.join();
  }

  // Waits until a line matches; false when the output ended or the time ran out first.
  bool waitFor(const std::function<bool(const json&)>& pred, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    size_t seen = 0;
    return changed_.wait_for(lock, timeout, [&] {
      for (; seen < lines_.size(); ++seen) {
        if (pred(lines_[seen])) return true;
      }
      return ended_;
    }) && seen < lines_.size();
  }
  // Waits for the end of the output and the exit; the wait status.
  int waitExit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }
  void terminate() { process_->terminate(); }
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> garbage() {
    std::lock_guard lock(mutex_);
    return garbage_;
  }

 private:
  // Runs on the reader thread until the child's output ends, then collects the exit status. Every
  // change to the shared members is made under the mutex and followed by a notify, on which
  // waitFor and waitExit depend.
  void readLoop() {
    std::string buf;
    char chunk[4096];
    while (size_t n = process_->read(chunk, sizeof chunk)) {
      buf.append(chunk, n);
      size_t lf;
      // A read may bring several lines or only part of one. From a whole line plus the start of
      // the next, the first is taken out and the rest waits in buf for the next read.
      while ((lf = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        // Locked for each line and not around the read, which can block for long and would keep
        // the waiting test from noticing its time-out.
        std::lock_guard lock(mutex_);
        try {
          lines_.push_back(json::parse(line));
        } catch (const json::exception&) {
          // A line that is no JSON is kept instead of thrown away, so a test can demand that there
          // were none.
          garbage_.push_back(line);
        }
        changed_.notify_all();
      }
    }
    // Waits without the lock for the same reason as the read: a condition variable needs the mutex
    // back even to report a time-out.
    auto st = process_->wait();
    std::lock_guard lock(mutex_);
    // Whatever is left has no line feed, so the helper stopped in the middle of a line. That
    // counts as garbage even if it would parse.
    if (!buf.empty()) garbage_.push_back("unterminated: " + buf);
    ended_ = true;
    // Without a status from wait, -1 is stored, so waitExit still returns instead of running into
    // its time-out.
    status_ = st.value_or(-1);
    changed_.notify_all();
  }

  std::shared_ptr<ChildProcess> process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> lines_;
  std::vector<std::string> garbage_;
  bool ended_ = false;
  std::optional<int> status_;
};

bool isType(const json& j, const char* type) {
  // The default makes an object without a "type" simply not match, where operator[] could not be
  // used on a const object lacking the key.
  return j.value("type", "") == type;
}

// Gives each test a scratch folder of its own, with an empty "out" in it as the helper's default
// download folder, so fixtures beside "out" never count as downloaded files.
class HelperTest : public testing::Test {
 protected:
  // Set once before the first test, so it is in the environment before any helper is spawned.
  static void SetUpTestSuite() { ::setenv("ZELTO_TORRENT_LOOPBACK", "1", 1); }
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("zelto-helper-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same pid may have left files here. They would change which names are
    // free in "out", so they go before the test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> args(const std::string& source, int uploadKB, bool seed = false,
                                const fs::path& out = {}) {
    std::vector<std::string> a = {"-o", (out.empty() ? dir_ / "out" : out).string(),
                                  "-upload-limit", std::to_string(uploadKB)};
    if (seed) a.push_back("-seed");
    // The source stays last: a test that adds options inserts them just in front of the final
    // element.
    a.push_back(source);
    return a;
  }

  fs::path dir_;
};

// Until a seeder's announce is in at the tracker stub.
void waitForAnnounce(const std::string& scenario) {
  ASSERT_TRUE(zelto::test::FaultServer::instance().waitFor(scenario, "peers>=1"));
}

void expectAllMembers(const std::vector<json>& lines) {
  // Only for runs without an error line, since such a line holds just its type and text.
  for (const auto& j : lines) {
    for (const char* m :
         {"type", "total", "completed", "peers", "seeds", "rate", "upload", "uploaded"}) {
      EXPECT_TRUE(j.contains(m)) << m << " missing in " << j.dump();
    }
  }
}

}  // namespace

TEST_F(HelperTest, UsageAndSourceErrorsGiveOneErrorLine) {
  fs::path garbage = dir_ / "garbage.torrent";
  std::ofstream(garbage) << "this is not bencoded";
  // Over the limit the bridge shares: refused before it is read.
  fs::path huge = dir_ / "huge.torrent";
  {
    std::ofstream out(huge, std::ios::binary);
    std::string body(12 << 20, 'x');
    out << "d4:junk" << body.size() << ":" << body << "e";
  }
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
    bool usage;
    std::string text = {};  // the whole text, when it matters
  };
  const Case cases[] = {
      {"no arguments", {}, 2, true},
      {"unknown flag", {"-o", dir_.string(), "-upload-limit", "0", "-x", "s"}, 2, true},
      {"garbage torrent", args(garbage.string(), 0), 1, false},
      {"missing torrent", args((dir_ / "none.torrent").string(), 0), 1, false},
      {"bad magnet", args("magnet:?xt=urn:btih:nothex", 0), 1, false},
      {"bad base32 hash", args("magnet:?xt=urn:btih:" + std::string(32, '1'), 0), 1, false},
      {"huge torrent", args(huge.string(), 0), 1, false, "torrent file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun run(c.argv);
    int st = run.waitExit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.exitCode);
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isType(lines[0], "error"));
    std::string text = lines[0].value("error", "");
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.rfind("usage: zelto-torrent -o <folder>", 0) == 0, c.usage) << text;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_TRUE(run.garbage().empty());
  }
}

TEST_F(HelperTest, MagnetDownloadsAByteIdenticalFileUnderTheReportedName) {
  TorrentFixture f = makeTorrent(dir_, "payload.bin", 3 << 20);
  TorrentPeer seeder(1 << 20);
  seeder.seed(f);
  seeder.waitUntilSeeding();

  HelperRun run(args(f.magnet({seeder.port()}), 0));
  ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
  auto lines = run.lines();
  expectAllMembers(lines);
  EXPECT_TRUE(run.garbage().empty());
  bool sawPeers = false, sawRate = false;
  for (const auto& j : lines) {
    sawPeers |= j["peers"].get<int>() >= 1;
    sawRate |= j["rate"].get<double>() > 0;
    EXPECT_LE(j["completed"].get<int64_t>(), j["total"].get<int64_t>());
  }
  EXPECT_TRUE(sawPeers);
  EXPECT_TRUE(sawRate);
  const json& done = lines.back();
  EXPECT_EQ(done["total"], static_cast<int64_t>(f.content.size()));
  EXPECT_EQ(done["completed"], done["total"]);
  ASSERT_EQ(done.value("name", ""), f.name);
  EXPECT_TRUE(readFile(dir_ / "out" / f.name) == f.content) << "content differs";

  run.terminate();
  // By itself: a helper still shutting down is killed 5 s after the SIGTERM.
  int st = run.waitExit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Both ends find each other only through the tracker stub named in the ".torrent".
TEST_F(HelperTest, TorrentFileFindsItsPeerThroughTheTracker) {
  auto& server = zelto::test::FaultServer::instance();
  std::string tracker = "http://127.0.0.1:" + std::to_string(server.port()) +
                        "/__announce?s=" + zelto::test::FaultServer::uniqueScenario();
  TorrentFixture f = makeTorrent(dir_, "tracked.bin", 3 << 20, tracker);
  TorrentPeer seeder;
  seeder.seed(f);
  seeder.waitUntilSeeding();
  waitForAnnounce(tracker.substr(tracker.find("s=") + 2));

  HelperRun run(args(f.torrentFile.string(), 16));
  ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
  expectAllMembers(run.lines());
  EXPECT_EQ(run.lines().back().value("name", ""), f.name);
  EXPECT_TRUE(readFile(dir_ / "out" / f.name) == f.content) << "content differs";
}

TEST_F(HelperTest, TerminateMidDownloadExitsPromptlyWithoutDone) {
  TorrentFixture f = makeTorrent(dir_, "slow.bin", 3 << 20);
  TorrentPeer seeder(128 << 10);
  seeder.seed(f);
  seeder.waitUntilSeeding();

  HelperRun run(args(f.magnet({seeder.port()}), 0));
  ASSERT_TRUE(run.waitFor([](const json& j) { return j.value("completed", 0) > 0; }, 30s));
  run.terminate();
  // By itself: a helper still shutting down is killed 5 s after the SIGTERM.
  int st = run.waitExit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (const auto& j : run.lines()) EXPECT_FALSE(isType(j, "done"));
}

// The helper is told of the seeder and of a leecher that knows nobody else: whatever the
// leecher gets, it gets from the helper.
TEST_F(HelperTest, SeedingEndsOnlyOnceTheLeecherHoldsTheFile) {
  TorrentFixture f = makeTorrent(dir_, "share.bin", 1 << 20);
  TorrentPeer seeder;
  seeder.seed(f);
  seeder.waitUntilSeeding();
  TorrentPeer leecher;
  fs::create_directories(dir_ / "leech");
  leecher.leech(f, dir_ / "leech");

  HelperRun run(args(f.magnet({seeder.port(), leecher.port()}), 256, true));
  ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
  const json done = run.lines().back();
  EXPECT_GE(done["uploaded"].get<int64_t>(), static_cast<int64_t>(f.content.size()));
  EXPECT_EQ(leecher.totalDone(), static_cast<int64_t>(f.content.size()));
  EXPECT_TRUE(readFile(dir_ / "out" / f.name) == f.content);
}

TEST_F(HelperTest, UploadLimitZeroNeverUploads) {
  TorrentFixture f = makeTorrent(dir_, "private.bin", 3 << 20);
  TorrentPeer seeder(1 << 20);
  seeder.seed(f);
  seeder.waitUntilSeeding();
  TorrentPeer leecher;
  fs::create_directories(dir_ / "leech");
  leecher.leech(f, dir_ / "leech");

  // With -seed as well: there is nothing to seed, so "done" comes at completion.
  HelperRun run(args(f.magnet({seeder.port(), leecher.port()}), 0, true));
  ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
  bool bothConnected = false;
  for (const auto& j : run.lines()) {
    EXPECT_EQ(j["uploaded"], 0);
    bothConnected |= j["peers"].get<int>() >= 2;
  }
  EXPECT_TRUE(bothConnected) << "the leecher never connected; the test proves nothing";
  EXPECT_EQ(leecher.payloadDownloaded(), 0);
  EXPECT_TRUE(readFile(dir_ / "out" / f.name) == f.content);
}

// What the user had under the torrent's name stays byte for byte; the torrent lands under the
// next free name and reports it. Through a magnet the name is known only once the metadata is
// in, after which libtorrent would check and cut the file it finds.
TEST_F(HelperTest, ExistingFileOrFolderOfTheSameNameIsNeverWrittenOver) {
  auto& server = zelto::test::FaultServer::instance();
  std::string scenario = zelto::test::FaultServer::uniqueScenario();
  std::string tracker =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/__announce?s=" + scenario;
  TorrentFixture file = makeTorrent(dir_, "report.odt", 1 << 20, tracker);
  TorrentFixture folder =
      makeFolderTorrent(dir_, "Photos", {{"notes.txt", 300000}, {"2024/beach.jpg", 700000}});
  TorrentPeer fileSeeder, folderSeeder;
  fileSeeder.seed(file);
  folderSeeder.seed(folder);
  fileSeeder.waitUntilSeeding();
  folderSeeder.waitUntilSeeding();
  waitForAnnounce(scenario);

  const std::string userDoc(280000, 'u'), userNotes = "the user's notes\n";
  struct Case {
    const char* name;
    const TorrentFixture& torrent;
    std::string source;
    std::vector<std::pair<std::string, std::string>> userFiles;
    std::string landsAs;
  };
  const Case cases[] = {
      {"file through the tracker",
       file,
       file.torrentFile.string(),
       {{"report.odt", userDoc}},
       "report (1).odt"},
      {"file through a magnet",
       file,
       file.magnet({fileSeeder.port()}),
       {{"report.odt", userDoc}, {"report (1).odt", userDoc}},
       "report (2).odt"},
      {"folder through a magnet",
       folder,
       folder.magnet({folderSeeder.port()}),
       {{"Photos/notes.txt", userNotes}},
       "Photos (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir_ / c.name;
    for (const auto& [path, content] : c.userFiles) {
      fs::create_directories((out / path).parent_path());
      std::ofstream(out / path, std::ios::binary) << content;
    }
    HelperRun run(args(c.source, 0, false, out));
    ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
    for (const auto& j : run.lines()) {
      if (j.contains("name")) {
        EXPECT_EQ(j["name"], c.landsAs);
      }
    }
    for (const auto& [path, content] : c.userFiles) {
      EXPECT_TRUE(readFile(out / path) == content) << path << " was written over";
    }
    if (c.torrent.files.empty()) {
      EXPECT_TRUE(readFile(out / c.landsAs) == c.torrent.content) << "content differs";
    }
    for (const auto& [path, content] : c.torrent.files) {
      EXPECT_TRUE(readFile(out / c.landsAs / path) == content) << path << " differs";
    }
    // Nothing beside the user's files and the torrent's.
    size_t entries = 0;
    for (auto it = fs::directory_iterator(out); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, c.torrent.files.empty() ? c.userFiles.size() + 1 : 2u);
  }
}

// A run told the name of its earlier run's data continues in it, never under a new name.
TEST_F(HelperTest, GivenNameContinuesTheEarlierPartialData) {
  TorrentFixture f = makeTorrent(dir_, "movie.bin", 1 << 20);
  TorrentPeer seeder;
  seeder.seed(f);
  seeder.waitUntilSeeding();
  // Its first half as an earlier run left it.
  std::ofstream(dir_ / "out" / "movie (1).bin", std::ios::binary)
      << f.content.substr(0, f.content.size() / 2);
  HelperRun run(args(f.magnet({seeder.port()}), 0), {{"ZELTO_TORRENT_NAME", "movie (1).bin"}});
  ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
  EXPECT_EQ(run.lines().back().value("name", ""), "movie (1).bin");
  EXPECT_TRUE(readFile(dir_ / "out" / "movie (1).bin") == f.content) << "content differs";
  EXPECT_FALSE(fs::exists(dir_ / "out" / "movie.bin"));
  EXPECT_LE(seeder.payloadUploaded(), static_cast<int64_t>(f.content.size()) * 3 / 4)
      << "the half already there was fetched again";
}

// libtorrent goes on writing into a file deleted under it and finishes; the helper must not
// call that done.
TEST_F(HelperTest, FileDeletedDuringTheTransferIsAnErrorNamingIt) {
  TorrentFixture f = makeTorrent(dir_, "vanish.bin", 3 << 20);
  TorrentPeer seeder(512 << 10);
  seeder.seed(f);
  seeder.waitUntilSeeding();
  HelperRun run(args(f.magnet({seeder.port()}), 0));
  ASSERT_TRUE(run.waitFor([](const json& j) { return j.value("completed", 0) > 0; }, 30s));
  ASSERT_TRUE(fs::remove(dir_ / "out" / f.name));
  ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "error"); }, 60s));
  auto lines = run.lines();
  EXPECT_EQ(lines.back().value("error", ""), "downloaded file missing: vanish.bin");
  for (const auto& j : lines) EXPECT_FALSE(isType(j, "done"));
  int st = run.waitExit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
}

// The parent is gone before the helper's main runs: the pid it was given is no longer its
// parent, so it ends instead of downloading on for nobody.
TEST_F(HelperTest, HelperWhoseParentIsAlreadyGoneEnds) {
  fs::path pidFile = dir_ / "helper.pid";
  std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
  auto shell = ChildProcess::make(
      "/bin/sh", {"-c",
                  "ZELTO_TORRENT_PARENT_PID=$$ \"$0\" -o \"$1\" -upload-limit 0 \"$2\" >/dev/null &"
                  " echo $! > \"$3\"",
                  helperPath.string(), (dir_ / "out").string(), magnet, pidFile.string()});
  shell->spawn();
  char buf[64];
  while (shell->read(buf, sizeof buf) > 0) {
  }
  shell->wait();
  pid_t pid = std::stoi(readFile(pidFile));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0) << "the helper ended before it could be watched";
  pollfd p{pidfd, POLLIN, 0};
  int ready = ::poll(&p, 1, 20000);
  ::close(pidfd);
  if (ready != 1) ::kill(pid, SIGKILL);
  EXPECT_EQ(ready, 1) << "the orphaned helper keeps running";
}

// Data under the torrent's own name is the torrent's when its pieces verify: then it is reused
// as it is, and what it holds is not fetched again. Anything else there stays as it was.
TEST_F(HelperTest, DataUnderTheTorrentsNameIsTakenOverOnlyWhenItIsTheTorrents) {
  TorrentFixture file = makeTorrent(dir_ / "f", "thing.bin", 1 << 20);
  TorrentFixture folder =
      makeFolderTorrent(dir_ / "d", "Album", {{"one.flac", 400000}, {"cd2/two.flac", 500000}});
  TorrentPeer fileSeeder, folderSeeder;
  fileSeeder.seed(file);
  folderSeeder.seed(folder);
  fileSeeder.waitUntilSeeding();
  folderSeeder.waitUntilSeeding();
  const std::string unrelated(file.content.size(), 'u');
  struct Case {
    const char* name;
    const TorrentFixture& torrent;
    const TorrentPeer& seeder;
    std::vector<std::pair<std::string, std::string>> there;  // before the run
    std::string landsAs;
    double had;  // the share of the data it reports from its first line on
  };
  const Case cases[] = {
      {"its own complete file", file, fileSeeder, {{"thing.bin", file.content}}, "thing.bin", 1},
      {"its own complete folder",
       folder,
       folderSeeder,
       {{"Album/one.flac", folder.files[0].second}, {"Album/cd2/two.flac", folder.files[1].second}},
       "Album",
       1},
      {"its own first half",
       file,
       fileSeeder,
       {{"thing.bin", file.content.substr(0, file.content.size() / 2)}},
       "thing.bin",
       0.4},
      {"an unrelated file of its size",
       file,
       fileSeeder,
       {{"thing.bin", unrelated}},
       "thing (1).bin",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir_ / c.name;
    for (const auto& [path, content] : c.there) {
      fs::create_directories((out / path).parent_path());
      std::ofstream(out / path, std::ios::binary) << content;
    }
    HelperRun run(args(c.torrent.magnet({c.seeder.port()}), 0, false, out));
    ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
    EXPECT_EQ(run.lines().back().value("name", ""), c.landsAs);
    for (const auto& j : run.lines()) {
      if (!j.contains("name")) continue;
      EXPECT_GE(j["completed"].get<double>(), c.had * j["total"].get<double>()) << j.dump();
    }
    if (c.torrent.files.empty()) {
      EXPECT_TRUE(readFile(out / c.landsAs) == c.torrent.content) << "content differs";
    }
    for (const auto& [path, content] : c.torrent.files) {
      EXPECT_TRUE(readFile(out / c.landsAs / path) == content) << path << " differs";
    }
    if (c.landsAs != c.there.front().first.substr(0, c.landsAs.size())) {
      EXPECT_TRUE(readFile(out / c.there.front().first) == c.there.front().second)
          << "the file there was written";
    }
    size_t entries = 0;
    for (auto it = fs::directory_iterator(out); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, c.landsAs == "thing (1).bin" ? 2u : 1u);
  }
}

// A paused magnet keeps its metadata: resumed, it needs no peer that could send it again (the
// only peer of the second run cannot).
TEST_F(HelperTest, ResumedMagnetNeedsNoPeerForItsMetadata) {
  TorrentFixture f = makeTorrent(dir_, "film.bin", 2 << 20);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZELTO_TORRENT_RESUME", (dir_ / "state" / "x.resume").string()}};
  fs::create_directories(dir_ / "state");
  {
    TorrentPeer seeder(128 << 10);
    seeder.seed(f);
    seeder.waitUntilSeeding();
    HelperRun first(args(f.magnet({seeder.port()}), 0), env);
    ASSERT_TRUE(first.waitFor([](const json& j) { return j.value("completed", 0) > 0; }, 30s));
    first.terminate();
    first.waitExit();
  }
  ASSERT_TRUE(fs::exists(dir_ / "state" / "x.resume"));

  TorrentPeer mute(0, false);
  mute.seed(f);
  mute.waitUntilSeeding();
  auto resumed = env;
  resumed.emplace_back("ZELTO_TORRENT_NAME", f.name);
  HelperRun second(args(f.magnet({mute.port()}), 0), resumed);
  ASSERT_TRUE(second.waitFor([](const json& j) { return isType(j, "done"); }, 60s));
  EXPECT_EQ(second.lines().back().value("name", ""), f.name);
  EXPECT_TRUE(readFile(dir_ / "out" / f.name) == f.content) << "content differs";
}

// Stopped or failed before a byte of the torrent arrived, a run takes away the file or folder
// it created, so that the next run gets the same name.
TEST_F(HelperTest, RunThatGotNoByteLeavesNothingBehind) {
  TorrentFixture file = makeTorrent(dir_ / "f", "lonely.bin", 1 << 20);
  TorrentFixture folder = makeFolderTorrent(
      dir_ / "d", "Lonely", {{"a.txt", 300000}, {"sub/deeper/b.txt", 200000}, {"empty", 0}});
  // Folders nested deeper than a path may reach: creating them fails half-way.
  fs::path tooDeep = dir_ / "deep.torrent";
  {
    std::string path = "Deep";
    for (int i = 0; i < 25; ++i) path += "/" + std::string(200, 'a' + i % 26);
    lt::file_storage fst;
    fst.add_file(path + "/x.bin", 70000);
    lt::create_torrent ct(fst, 16384, lt::create_torrent::v1_only);
    for (lt::piece_index_t p : fst.piece_range()) ct.set_hash(p, lt::hasher("p", 1).final());
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    std::ofstream(tooDeep, std::ios::binary).write(buf.data(), static_cast<long>(buf.size()));
  }
  struct Case {
    std::string name;
    fs::path torrent;
    bool fails;
  };
  const Case cases[] = {
      {file.name, file.torrentFile, false},
      {folder.name, folder.torrentFile, false},
      {"Deep", tooDeep, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir_ / ("out-" + c.name);
    fs::create_directories(out);
    // Nobody to download from.
    HelperRun run(args(c.torrent.string(), 0, false, out));
    if (c.fails) {
      ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "error"); }, 30s));
      EXPECT_TRUE(run.lines().back().value("error", "").starts_with("creating Deep/"));
    } else {
      ASSERT_TRUE(run.waitFor([](const json& j) { return j.contains("name"); }, 30s));
      EXPECT_TRUE(fs::exists(out / c.name));
      run.terminate();
    }
    run.waitExit();
    EXPECT_TRUE(fs::is_empty(out)) << "something was left behind";
  }
}

// libtorrent would ask such a peer for the first piece of metadata again and again; the peer is
// dropped, and with no other the magnet fails instead of waiting forever.
TEST_F(HelperTest, PeerAnnouncingOversizedMetadataIsDroppedAndTheMagnetFails) {
  zelto::test::OversizedMetadataPeer liar(20'000'000);
  std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'c') +
                       "&dn=big&x.pe=127.0.0.1:" + std::to_string(liar.port());
  HelperRun run(args(magnet, 0));
  ASSERT_TRUE(run.waitFor([](const json& j) { return isType(j, "error"); }, 60s));
  EXPECT_EQ(run.lines().back().value("error", ""),
            "no peer sent usable metadata: one announced 20000000 bytes, more than the limit of "
            "10 MiB");
  int st = run.waitExit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  EXPECT_GE(liar.handshakes(), 1) << "the peer was never reached; the test proves nothing";
  EXPECT_LE(liar.requests(), liar.handshakes());
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}
