// test-labels: threaded
// test-link: zelto_torrent_peer
// The bridge and the manager with the real helper against a libtorrent seeder on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "FakeCredentialStores.hpp"
#include "FaultServer.hpp"
#include "ScratchDir.hpp"
#include "TestLoop.hpp"
#include "TorrentPeer.hpp"
#include "engine/TransferError.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/TorrentDownloader.hpp"

namespace fs = std::filesystem;
using namespace zelto;
using namespace std::chrono_literals;
using test::makeFolderTorrent;
using test::makeTorrent;
using test::readFile;
using test::TorrentFixture;
using test::TorrentPeer;

namespace {

// Production wiring of the torrent half; HTTP downloads are not part of these tests.
class BridgeFactory : public RunnerFactory {
 public:
  explicit BridgeFactory(Paths paths) : paths_(std::move(paths)) {}
  // No source added in these tests is an HTTP download, so a null runner is never asked to do
  // anything here.
  std::shared_ptr<HttpRunner> makeHttp(const DownloadOptions&) override { return nullptr; }
  std::shared_ptr<TorrentRunner> makeTorrent(const TorrentOptions& options) override {
    return std::make_shared<TorrentDownloader>(options, paths_);
  }

 private:
  // Held by value, because makeManager passes in its own local, which is gone once that call
  // returns.
  Paths paths_;
};

class LoopbackTest : public testing::Test {
 protected:
  // Runs once before the first test, so a helper process started later inherits the variable. The
  // last argument overwrites a value that is already set.
  static void SetUpTestSuite() { ::setenv("ZELTO_TORRENT_LOOPBACK", "1", 1); }

  // Everything the manager writes is kept below the scratch folder, apart from the user's real
  // home and downloads. The helper comes from the build tree and must be built before these tests
  // run.
  Paths paths() const {
    Paths p;
    p.dataDir = scratch / "data";
    p.downloadsDir = scratch / "dl";
    p.homeDir = scratch.path();
    p.tmpDir = scratch / "tmp";
    p.torrentHelperEnv = (fs::path(ZELTO_BUILD_DIR) / "torrent-helper" / "zelto-torrent").string();
    return p;
  }
  // Only "tmp" is made in advance. The first test ends by asking whether it is empty, and
  // fs::is_empty throws for a folder that does not exist.
  void SetUp() override { fs::create_directories(scratch / "tmp"); }

  // The factory and the manager get the same paths. A second call within one test therefore finds
  // the state and inbox of the first, which is how the tests imitate a restart; the credential
  // store is new and empty each time.
  std::unique_ptr<DownloadManager> makeManager(test::TestLoop& loop,
                                               std::optional<Paths> p = std::nullopt) const {
    if (!p) p = paths();
    return std::make_unique<DownloadManager>(loop, std::make_shared<BridgeFactory>(*p),
                                             std::make_shared<test::MemoryCredentialStore>(), *p);
  }

  // A fixture member outlives the locals of a test body, so the folder is still there while
  // managers and seeders shut down.
  test::ScratchDir scratch;
};

}  // namespace

// The ".torrent" names the tracker stub, through which both ends find each other; the magnet
// names the seeder itself.
TEST_F(LoopbackTest, TorrentFileAndMagnetEachDownloadAByteIdenticalFile) {
  auto& server = test::FaultServer::instance();
  // The fault server is one instance shared by its users. A scenario name of its own keeps this
  // test's announces apart from others, so the wait for a peer counts only this seeder.
  std::string scenario = test::FaultServer::uniqueScenario();
  std::string tracker =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/__announce?s=" + scenario;
  TorrentFixture f = makeTorrent(scratch.path(), "data.bin", 3 << 20, tracker);
  TorrentPeer seeder(1 << 20);
  seeder.seed(f);
  seeder.waitUntilSeeding();
  ASSERT_TRUE(server.waitFor(scenario, "peers>=1"));  // the seeder's own announce is in

  struct Case {
    const char* name;
    Url source;
  };
  const Case cases[] = {
      {"torrent file", Url::fromFilePath(f.torrentFile)},
      {"magnet", *Url::parse(f.magnet({seeder.port()}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder. In a shared one the second download would meet the first one's
    // file under the same name, and the checks on the start name and destination below would no
    // longer hold.
    fs::path out = scratch / c.name;
    TorrentDownloader d(TorrentOptions(0, 0, false), paths());
    std::vector<std::string> starts;
    bool sawPeers = false, sawRate = false;
    // These plain variables are filled by callbacks during the download and read only once the
    // future is ready, so they need no lock.
    int64_t lastReceived = 0;
    // A transfer that never finishes fails the test instead of hanging it.
    auto fut = std::async(std::launch::async, [&] {
      return d.download(
          c.source, out, "", {}, [&](const std::string& n) { starts.push_back(n); },
          [&](const DownloadProgress& p) {
            sawPeers |= p.peers.value_or(0) >= 1;
            sawRate |= p.bytesPerSecond > 0;
            lastReceived = p.receivedBytes;
          });
    });
    // The cancel has to come before the wait: without it fut.wait() would block on the stuck
    // transfer, and so would the destructor of a future made by std::async. Whatever the cancelled
    // download returned or threw is then picked up by get() below.
    if (fut.wait_for(90s) != std::future_status::ready) {
      d.cancel();
      fut.wait();
      ADD_FAILURE() << "no completion; last received " << lastReceived;
    }
    DownloadResult r;
    try {
      r = fut.get();
    } catch (const TransferError& e) {
      // FAIL returns from the whole test, so an error with the torrent file means that the magnet
      // case is not tried.
      FAIL() << e.description();
    }
    // Comparing the whole list also catches a start reported twice, not just a wrong name.
    EXPECT_EQ(starts, std::vector<std::string>{f.name});
    EXPECT_TRUE(sawPeers);
    EXPECT_TRUE(sawRate);
    // The last progress report must already carry the full size, 3 << 20 = 3145728 bytes; stopping
    // at the last periodic figure would fail here.
    EXPECT_EQ(lastReceived, static_cast<int64_t>(f.content.size()));
    EXPECT_EQ(r.destination, Url::fromFilePath(out / f.name));
    EXPECT_EQ(r.bytes, static_cast<int64_t>(f.content.size()));
    EXPECT_GT(r.averageBytesPerSecond, 0);
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a mismatch from printing two strings of
    // 3 MiB.
    EXPECT_TRUE(readFile(out / f.name) == f.content) << "content differs";
  }
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

// A paused torrent ends paused; resumed, even by a manager started anew from the state file,
// the helper continues the part it already has under the name it chose beside the user's file
// of the torrent's name, which stays as it was.
TEST_F(LoopbackTest, ManagerCompletesAPausedAndResumedTorrent) {
  TorrentFixture f = makeTorrent(scratch.path(), "movie.bin", 3 << 20);
  TorrentPeer seeder(384 << 10);
  seeder.seed(f);
  seeder.waitUntilSeeding();
  fs::path folder = scratch / "torrents";
  // The folder and the user's file must exist before the torrent is added, or the name would be
  // free and there would be no clash to resolve.
  fs::create_directories(folder);
  const std::string users(280000, 'u');
  std::ofstream(folder / "movie.bin", std::ios::binary) << users;
  // The number goes before the extension: "movie.bin" is taken, so the download gets "movie
  // (1).bin".
  const Url landsAt = Url::fromFilePath(folder / "movie (1).bin");

  test::TestLoop loop(test::TestLoop::Time::realTime);
  auto manager = makeManager(loop);
  auto item = manager->add(
      {.url = *Url::parse(f.magnet({seeder.port()})), .directory = Url::fromFilePath(folder)});
  ASSERT_TRUE(item);

  // Once bytes have arrived, the helper has fetched the metadata and settled the name, so the
  // filename and destination can be checked.
  ASSERT_TRUE(loop.runUntil([&] { return item->receivedBytes() > 0; }, 30s));
  EXPECT_EQ(item->status(), DownloadStatus::downloading);
  EXPECT_EQ(item->filename(), "movie (1).bin");
  EXPECT_EQ(item->destination(), landsAt);
  EXPECT_GE(item->peers(), 1);
  int64_t before = item->receivedBytes();
  // If everything had arrived already, the pause and the resume would have nothing left to show,
  // so the test stops here.
  ASSERT_LT(before, static_cast<int64_t>(f.content.size())) << "too fast to pause midway";

  manager->pause(*item);
  // Pausing takes effect through the loop and not within pause() itself, so the status is awaited.
  // A pause must leave no error and no running transfer.
  ASSERT_TRUE(loop.runUntil([&] { return item->status() == DownloadStatus::paused; }, 10s));
  EXPECT_FALSE(item->errorMessage());
  EXPECT_FALSE(manager->isTransferRunning(item->id()));

  // The id is copied because the item is let go next; it is the only thing that leads to the same
  // download in the new manager.
  const Uuid id = item->id();
  item.reset();
  // The right side is built first, so the new manager loads the state while the old one still
  // exists; the assignment then destroys the old one. The paused download must therefore be on
  // disk by now, not written only when a manager ends.
  manager = makeManager(loop);
  item = manager->item(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->destination(), landsAt);
  manager->resume(*item);
  ASSERT_TRUE(loop.runUntil([&] { return item->status() == DownloadStatus::completed; }, 60s))
      << item->errorMessage().value_or("");
  EXPECT_EQ(item->destination(), landsAt);
  EXPECT_EQ(item->totalBytes(), static_cast<int64_t>(f.content.size()));
  EXPECT_TRUE(readFile(folder / "movie (1).bin") == f.content) << "content differs";
  EXPECT_TRUE(readFile(folder / "movie.bin") == users) << "the user's file was written over";
  // A resume that took its own partial file for somebody else's would move on to the next number,
  // and this file would appear.
  EXPECT_FALSE(fs::exists(folder / "movie (2).bin"));
  manager.reset();
}

// libtorrent finishes into a file deleted under it; the download fails with the file's name.
TEST_F(LoopbackTest, FileDeletedDuringTheTransferFailsTheDownload) {
  TorrentFixture f = makeTorrent(scratch.path(), "gone.bin", 3 << 20);
  TorrentPeer seeder(512 << 10);
  seeder.seed(f);
  seeder.waitUntilSeeding();

  test::TestLoop loop(test::TestLoop::Time::realTime);
  auto manager = makeManager(loop);
  fs::path folder = scratch / "torrents";
  auto item = manager->add(
      {.url = *Url::parse(f.magnet({seeder.port()})), .directory = Url::fromFilePath(folder)});
  ASSERT_TRUE(item);
  ASSERT_TRUE(loop.runUntil([&] { return item->receivedBytes() > 0; }, 30s));
  // The assertion also proves that the file was on disk under the torrent's own name. Unlinking an
  // open file on Linux leaves it writable for whoever holds it, so the transfer itself can go on.
  ASSERT_TRUE(fs::remove(folder / f.name));
  // Waits for any end, not for failure alone: a download that wrongly completed shows up at once
  // in the status check and not as a timeout.
  ASSERT_TRUE(loop.runUntil([&] { return !item->isActive(); }, 60s));
  EXPECT_EQ(item->status(), DownloadStatus::failed);
  // The message carries the bare file name, without the folder.
  EXPECT_EQ(item->errorMessage().value_or(""), "downloaded file missing: gone.bin");
  manager.reset();
}

// A web page picks the folder ("~" is allowed) and the torrent names its own files: whatever
// they are called and whatever attributes they carry, nothing hidden and nothing executable
// lands in the home folder.
TEST_F(LoopbackTest, HostileTorrentsFromAJobIntoTheHomeFolderPlantNothing) {
  const std::string rlo = "\xe2\x80\xae", lri = "\xe2\x81\xa6";  // bidirectional controls
  std::vector<TorrentFixture> torrents;
  torrents.push_back(makeTorrent(scratch / "t1", ".bash_profile", 70000));
  torrents.push_back(makeFolderTorrent(scratch / "t2", ".ssh", {{"authorized_keys", 3000}}));
  torrents.push_back(makeFolderTorrent(scratch / "t3", "bin", {{"sudo", 90000}}, {"sudo"}));
  torrents.push_back(makeFolderTorrent(scratch / "t4", "invoice" + rlo + "fdp.exe",
                                       {{lri + "readme" + rlo + "txt.sh", 5000}}));
  // What becomes of direction controls is partly libtorrent's doing (it drops some); the walk
  // below checks that none is left.
  const std::vector<std::string> expected = {"bash_profile", "ssh/authorized_keys", "bin/sudo", ""};
  // The seeders stay alive until the test ends, and seeders[i] serves torrents[i]; magnets and
  // expected follow the same index.
  std::vector<std::unique_ptr<TorrentPeer>> seeders;
  for (const auto& t : torrents) {
    seeders.push_back(std::make_unique<TorrentPeer>());
    seeders.back()->seed(t);
    seeders.back()->waitUntilSeeding();
  }
  Paths p = paths();
  // The home gets a folder of its own. The default one is the scratch root, which also holds the
  // seeders' sources with their dot names, and the walk at the end would trip over those.
  p.homeDir = scratch / "home";
  fs::create_directories(p.homeDir);
  std::vector<std::string> magnets;
  for (size_t i = 0; i < torrents.size(); ++i) {
    magnets.push_back(torrents[i].magnet({seeders[i]->port()}));
    nlohmann::json job = {{"url", magnets.back()}, {"directory", "~"}};
    // The jobs must be in the inbox before the manager is made: the item count is checked straight
    // after construction, before the loop has run.
    scratch.write(fs::path("data/inbox") / (std::to_string(i) + ".zeltojob"), job.dump());
  }

  test::TestLoop loop(test::TestLoop::Time::realTime);
  auto managerOwner = makeManager(loop, p);
  DownloadManager& manager = *managerOwner;
  ASSERT_EQ(manager.items().size(), torrents.size());
  // Failed counts as ended too, so a failed download is reported below with its own message and
  // does not use up the whole wait.
  auto allEnded = [&] {
    for (const auto& i : manager.items()) {
      if (i->status() != DownloadStatus::completed && i->status() != DownloadStatus::failed) {
        return false;
      }
    }
    return true;
  };
  // The streamed text is evaluated only when the assertion fails, so the listing of items costs
  // nothing otherwise.
  ASSERT_TRUE(loop.runUntil(allEnded, 40s)) << [&] {
    std::string s;
    for (const auto& i : manager.items()) {
      s += i->filename() + ": " + std::string(rawValue(i->status())) + " " +
           std::to_string(i->receivedBytes()) + " " + i->url().text() + "\n";
    }
    return s;
  }();
  for (size_t i = 0; i < torrents.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    // The inbox takes the jobs in the order the folder lists them.
    auto item = *std::find_if(manager.items().begin(), manager.items().end(),
                              [&](const auto& it) { return it->url() == *Url::parse(magnets[i]); });
    ASSERT_EQ(item->status(), DownloadStatus::completed) << item->errorMessage().value_or("");
    auto destination = item->destination()->filePath();
    ASSERT_TRUE(destination);
    // The destination is the torrent's top entry, a file or a folder, so in both cases its parent
    // must be the home that "~" stood for.
    EXPECT_EQ(destination->parent_path(), p.homeDir);
    fs::path file = *destination;
    if (!expected[i].empty()) {
      // Only the first path component is the destination: "ssh/authorized_keys" has its slash at 3
      // and gives "ssh". "bash_profile" has none, so substr takes the whole name.
      EXPECT_EQ(*destination, p.homeDir / expected[i].substr(0, expected[i].find('/')));
      file = p.homeDir / expected[i];
    } else {
      // No exact path is expected here, so the downloaded file is found by walking the
      // destination.
      for (const auto& e : fs::recursive_directory_iterator(*destination)) {
        if (e.is_regular_file()) file = e.path();
      }
    }
    // A single-file torrent keeps its bytes in content and has no files; a folder torrent keeps
    // them with its file entry.
    const std::string& content =
        torrents[i].files.empty() ? torrents[i].content : torrents[i].files[0].second;
    EXPECT_TRUE(readFile(file) == content) << file << ": content differs";
  }
  for (const auto& e : fs::recursive_directory_iterator(p.homeDir)) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name.front(), '.') << e.path();
    EXPECT_EQ(name.find("\xe2\x80\xae"), std::string::npos) << e.path();
    EXPECT_EQ(name.find("\xe2\x81\xa6"), std::string::npos) << e.path();
    EXPECT_FALSE(e.is_symlink()) << e.path();
    if (e.is_regular_file()) {
      // Only regular files are checked, since folders need their execute bits to be entered. Mode
      // 0644, for example, masked with 0111 leaves nothing.
      EXPECT_EQ(e.status().permissions() &
                    (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                fs::perms::none)
          << e.path() << " is executable";
    }
  }
}

// Zelto stopped while the file downloaded; the user put a file of their own under its name.
// Resumed, the download leaves that file as it is and goes on under the next free name.
TEST_F(LoopbackTest, UsersFileUnderTheRecordedNameIsNeverWritten) {
  TorrentFixture f = makeTorrent(scratch.path(), "report.odt", 3 << 20);
  TorrentPeer seeder(384 << 10);
  seeder.seed(f);
  seeder.waitUntilSeeding();
  // The test does not create this folder; adding the download has to be enough for it to appear.
  fs::path folder = scratch / "docs";

  test::TestLoop loop(test::TestLoop::Time::realTime);
  auto manager = makeManager(loop);
  auto item = manager->add(
      {.url = *Url::parse(f.magnet({seeder.port()})), .directory = Url::fromFilePath(folder)});
  ASSERT_TRUE(item);
  ASSERT_TRUE(loop.runUntil([&] { return item->receivedBytes() > 0; }, 30s));
  ASSERT_LT(item->receivedBytes(), static_cast<int64_t>(f.content.size()))
      << "too fast to pause midway";
  EXPECT_EQ(item->destination(), Url::fromFilePath(folder / "report.odt"));
  manager->pause(*item);
  ASSERT_TRUE(loop.runUntil([&] { return item->status() == DownloadStatus::paused; }, 10s));
  const Uuid id = item->id();
  const fs::path resumeFile = scratch / "data" / "torrents" / (id.text() + ".resume");
  EXPECT_TRUE(fs::exists(resumeFile));
  item.reset();
  // The first manager must be gone before the files are changed, since the swap below stands for
  // something done while Zelto was not running.
  manager.reset();

  // Opening the name for writing without this removal would only truncate the download's own file.
  // Removing it first puts a different file there.
  ASSERT_TRUE(fs::remove(folder / "report.odt"));
  const std::string users(70000, 'u');
  std::ofstream(folder / "report.odt", std::ios::binary) << users;

  manager = makeManager(loop);
  item = manager->item(id);
  ASSERT_TRUE(item);
  manager->resume(*item);
  ASSERT_TRUE(loop.runUntil([&] { return item->status() == DownloadStatus::completed; }, 60s))
      << item->errorMessage().value_or("");
  EXPECT_TRUE(readFile(folder / "report.odt") == users) << "the user's file was written";
  EXPECT_EQ(item->destination(), Url::fromFilePath(folder / "report (1).odt"));
  EXPECT_TRUE(readFile(folder / "report (1).odt") == f.content) << "content differs";
  // Nothing to continue once it is complete.
  EXPECT_FALSE(fs::exists(resumeFile));
  manager.reset();
}
