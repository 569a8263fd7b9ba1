// test-labels: threaded
// test-link: zelto_torrent_peer
// The bridge and the manager with the real helper against a libtorrent seeder on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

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
using test::makeTorrent;
using test::readFile;
using test::TorrentFixture;
using test::TorrentPeer;

namespace {

class LoopbackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("ZELTO_TORRENT_LOOPBACK", "1", 1); }

  Paths paths() const {
    Paths p;
    p.dataDir = scratch / "data";
    p.downloadsDir = scratch / "dl";
    p.homeDir = scratch.path();
    p.tmpDir = scratch / "tmp";
    p.torrentHelperEnv = (fs::path(ZELTO_BUILD_DIR) / "torrent-helper" / "zelto-torrent").string();
    return p;
  }
  void SetUp() override { fs::create_directories(scratch / "tmp"); }

  test::ScratchDir scratch;
};

// Production wiring of the torrent half; HTTP downloads are not part of these tests.
class BridgeFactory : public RunnerFactory {
 public:
  explicit BridgeFactory(Paths paths) : paths_(std::move(paths)) {}
  std::shared_ptr<HttpRunner> makeHttp(const DownloadOptions&) override { return nullptr; }
  std::shared_ptr<TorrentRunner> makeTorrent(const TorrentOptions& options) override {
    return std::make_shared<TorrentDownloader>(options, paths_);
  }

 private:
  Paths paths_;
};

}  // namespace

// The ".torrent" names the tracker stub, through which both ends find each other; the magnet
// names the seeder itself.
TEST_F(LoopbackTest, TorrentFileAndMagnetEachDownloadAByteIdenticalFile) {
  auto& server = test::FaultServer::instance();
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
    fs::path out = scratch / c.name;
    TorrentDownloader d(TorrentOptions(0, 0, false), paths());
    std::vector<std::string> starts;
    bool sawPeers = false, sawRate = false;
    int64_t lastReceived = 0;
    // A transfer that never finishes fails the test instead of hanging it.
    auto fut = std::async(std::launch::async, [&] {
      return d.download(
          c.source, out, "", [&](const std::string& n) { starts.push_back(n); },
          [&](const DownloadProgress& p) {
            sawPeers |= p.peers.value_or(0) >= 1;
            sawRate |= p.bytesPerSecond > 0;
            lastReceived = p.receivedBytes;
          });
    });
    if (fut.wait_for(90s) != std::future_status::ready) {
      d.cancel();
      fut.wait();
      ADD_FAILURE() << "no completion; last received " << lastReceived;
    }
    DownloadResult r;
    try {
      r = fut.get();
    } catch (const TransferError& e) {
      FAIL() << e.description();
    }
    EXPECT_EQ(starts, std::vector<std::string>{f.name});
    EXPECT_TRUE(sawPeers);
    EXPECT_TRUE(sawRate);
    EXPECT_EQ(lastReceived, static_cast<int64_t>(f.content.size()));
    EXPECT_EQ(r.destination, Url::fromFilePath(out / f.name));
    EXPECT_EQ(r.bytes, static_cast<int64_t>(f.content.size()));
    EXPECT_GT(r.averageBytesPerSecond, 0);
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
  fs::create_directories(folder);
  const std::string users(280000, 'u');
  std::ofstream(folder / "movie.bin", std::ios::binary) << users;
  const Url landsAt = Url::fromFilePath(folder / "movie (1).bin");

  test::TestLoop loop(test::TestLoop::Time::realTime);
  auto makeManager = [&] {
    return std::make_unique<DownloadManager>(loop, std::make_shared<BridgeFactory>(paths()),
                                             std::make_shared<test::MemoryCredentialStore>(),
                                             paths());
  };
  auto manager = makeManager();
  auto item = manager->add(
      {.url = *Url::parse(f.magnet({seeder.port()})), .directory = Url::fromFilePath(folder)});
  ASSERT_TRUE(item);

  ASSERT_TRUE(loop.runUntil([&] { return item->receivedBytes() > 0; }, 30s));
  EXPECT_EQ(item->status(), DownloadStatus::downloading);
  EXPECT_EQ(item->filename(), "movie (1).bin");
  EXPECT_EQ(item->destination(), landsAt);
  EXPECT_GE(item->peers(), 1);
  int64_t before = item->receivedBytes();
  ASSERT_LT(before, static_cast<int64_t>(f.content.size())) << "too fast to pause midway";

  manager->pause(*item);
  ASSERT_TRUE(loop.runUntil([&] { return item->status() == DownloadStatus::paused; }, 10s));
  EXPECT_FALSE(item->errorMessage());
  EXPECT_FALSE(manager->isTransferRunning(item->id()));

  const Uuid id = item->id();
  item.reset();
  manager = makeManager();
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
  auto manager =
      std::make_unique<DownloadManager>(loop, std::make_shared<BridgeFactory>(paths()),
                                        std::make_shared<test::MemoryCredentialStore>(), paths());
  fs::path folder = scratch / "torrents";
  auto item = manager->add(
      {.url = *Url::parse(f.magnet({seeder.port()})), .directory = Url::fromFilePath(folder)});
  ASSERT_TRUE(item);
  ASSERT_TRUE(loop.runUntil([&] { return item->receivedBytes() > 0; }, 30s));
  ASSERT_TRUE(fs::remove(folder / f.name));
  ASSERT_TRUE(loop.runUntil([&] { return !item->isActive(); }, 60s));
  EXPECT_EQ(item->status(), DownloadStatus::failed);
  EXPECT_EQ(item->errorMessage().value_or(""),
            "Gave up after repeated failures: downloaded file missing: gone.bin");
  manager.reset();
}
