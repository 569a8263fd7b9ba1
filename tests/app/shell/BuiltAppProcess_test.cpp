// The built program as a person and a desktop start it: temporary XDG folders, no session bus,
// offscreen (or under xvfb-run for the end-to-end case), ended by pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "FaultServer.hpp"
#include "ScratchDir.hpp"
#include "base/Url.hpp"
#include "shell/SingleInstance.hpp"

extern char** environ;

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultServer;
using test::readFile;
using test::ScratchDir;

const fs::path zeltoBinary = fs::path(ZELTO_BUILD_DIR) / "bin" / "zelto";

// Polls a condition that another process makes true without a sign the test could wait on (its
// socket answering, its state file); the bound only stops a hung test.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string percentEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class ZeltoProcesses : public ::testing::Test {
 protected:
  struct Run {
    pid_t pid = -1;
    fs::path log;
  };

  void SetUp() override {
    for (const char* d : {"data", "config", "home", "run"}) fs::create_directories(dir / d);
    chmod((dir / "run").c_str(), 0700);
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "HOME=" + (dir / "home").string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "TMPDIR=" + dir.path().string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
        "QT_QPA_PLATFORM=offscreen",
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    // On X11, libxkbcommon hands strndup a keymap buffer without a terminator, which ASan's
    // strict string checks report as an overflow inside the library.
    for (auto& e : env) {
      if (e.starts_with("ASAN_OPTIONS=")) e += ":strict_string_checks=0";
    }
    return env;
  }

  Run start(std::vector<std::string> argv, const fs::path& cwd = {}) {
    Run run;
    run.log = dir / ("log-" + std::to_string(++runs_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> env = environment();
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&run.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0];
    running_.push_back(run.pid);
    return run;
  }
  Run startZelto(std::vector<std::string> args = {}, const fs::path& cwd = {}) {
    args.insert(args.begin(), zeltoBinary.string());
    return start(args, cwd);
  }

  // The exit code, or -1 for a signal.
  int exitCode(const Run& run) {
    int status = 0;
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::erase(running_, run.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int launchAndWait(std::vector<std::string> args, const fs::path& cwd = {}) {
    return exitCode(startZelto(std::move(args), cwd));
  }

  fs::path socketPath() const { return dir / "run" / "zelto" / "instance"; }
  bool answers() const {
    return fs::exists(socketPath()) && sendToPrimary(socketPath(), {}, 5s) == SendResult::accepted;
  }
  fs::path stateFile() const { return dir / "data" / "Zelto" / "state.json"; }
  nlohmann::json itemFor(const std::string& url) const {
    auto state = nlohmann::json::parse(readFile(stateFile()), nullptr, false);
    if (!state.is_object()) return nullptr;
    for (const auto& item : state.value("items", nlohmann::json::array())) {
      if (item.value("url", "") == url) return item;
    }
    return nullptr;
  }
  std::string statusOf(const std::string& url) const {
    auto item = itemFor(url);
    return item.is_object() ? item.value("status", "") : "";
  }

  ScratchDir dir;
  std::vector<pid_t> running_;
  int runs_ = 0;
};

TEST_F(ZeltoProcesses, APrimaryTakesForwardedLinksAndQuitsSafelyOnSigterm) {
  FaultServer& server = FaultServer::instance();
  Run primary = startZelto();
  ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(primary.log);
  struct stat st {};
  ASSERT_EQ(lstat((dir / "run" / "zelto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A zelto add link from a second launch: downloaded byte-exact into the default folder.
  std::string scenario = FaultServer::uniqueScenario();
  std::string fileUrl = server.url(scenario, "small.bin", "seed=7&size=300000");
  EXPECT_EQ(launchAndWait({"zelto://add?url=" + percentEncoded(fileUrl)}), 0);
  ASSERT_TRUE(eventually([&] { return statusOf(fileUrl) == "completed"; }))
      << readFile(primary.log);
  EXPECT_TRUE(
      FaultServer::fileMatches((dir / "home" / "Downloads" / "small.bin").string(), 7, 300000));

  // A launch without links changes nothing on disk.
  std::string before = readFile(stateFile());
  auto mtime = fs::last_write_time(stateFile());
  EXPECT_EQ(launchAndWait({}), 0);
  ASSERT_TRUE(answers());  // a later exchange: whatever the launch caused has run
  EXPECT_EQ(readFile(stateFile()), before);
  EXPECT_EQ(fs::last_write_time(stateFile()), mtime);

  // A relative torrent path, given in another folder.
  dir.write("other/sub/x.torrent",
            "d4:infod6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
  EXPECT_EQ(launchAndWait({"sub/x.torrent"}, dir / "other"), 0);
  std::string torrentUrl = Url::fromFilePath(dir / "other" / "sub" / "x.torrent").text();
  EXPECT_TRUE(eventually([&] { return itemFor(torrentUrl).is_object(); })) << readFile(stateFile());

  // SIGTERM while a download runs: stopped, saved "queued", exit 0.
  std::string slowUrl = server.url(scenario, "slow.bin", "size=50000000&rate=200000");
  EXPECT_EQ(launchAndWait({"zelto://add?url=" + percentEncoded(slowUrl)}), 0);
  ASSERT_TRUE(server.waitFor(scenario, "in_flight>=1"));
  ::kill(primary.pid, SIGTERM);
  EXPECT_EQ(exitCode(primary), 0) << readFile(primary.log);
  EXPECT_EQ(statusOf(slowUrl), "queued");
  EXPECT_EQ(statusOf(fileUrl), "completed");
}

// Killed after the final move, before the claim beside the file was removed: the next start
// lists the download as completed and asks the server for nothing. The app is killed while the
// server holds its transfer; a download of the same URL into the same folder then takes the
// transfer up and kills itself right after the move, which leaves what the app would have.
TEST_F(ZeltoProcesses, AppKilledAfterTheFinalMoveFindsTheDownloadComplete) {
  FaultServer& server = FaultServer::instance();
  const fs::path downloads = dir / "home" / "Downloads";
  std::string scenario = FaultServer::uniqueScenario();
  std::string fileUrl = server.url(scenario, "f.bin", "seed=5&size=2000000&hold_at=500000");
  Run first = startZelto();
  ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(first.log);
  EXPECT_EQ(launchAndWait({"zelto://add?url=" + percentEncoded(fileUrl)}), 0);
  ASSERT_TRUE(eventually([&] { return statusOf(fileUrl) == "downloading"; }))
      << readFile(first.log);
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(exitCode(first), -1);
  server.set(scenario, "release=1");

  int crashed = 0;
  {
    pid_t pid = -1;
    std::vector<std::string> argv = {ZELTO_FETCH_AND_CRASH, "after move", fileUrl,
                                     downloads.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    ASSERT_EQ(::waitpid(pid, &crashed, 0), pid);
  }
  ASSERT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGKILL) << crashed;
  ASSERT_TRUE(fs::exists(downloads / "f.bin.zelto"));
  const size_t asked = server.settledLog(scenario).size();

  Run again = startZelto();
  ASSERT_TRUE(eventually([&] { return statusOf(fileUrl) == "completed"; })) << readFile(again.log);
  EXPECT_TRUE(FaultServer::fileMatches((downloads / "f.bin").string(), 5, 2000000));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"f.bin"});
  EXPECT_EQ(server.settledLog(scenario).size(), asked);
}

TEST_F(ZeltoProcesses, ASecondLaunchFailsLoudlyWhenThePrimaryDoesNotAnswer) {
  // A primary that holds the lock and accepts connections but never replies.
  fs::create_directories(dir / "run" / "zelto");
  chmod((dir / "run" / "zelto").c_str(), 0700);
  int lock = ::open((dir / "run" / "zelto" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  Run second = startZelto({"magnet:?xt=urn:btih:1"});
  EXPECT_EQ(exitCode(second), 1);
  EXPECT_NE(readFile(second.log).find("Zelto is running but did not answer."), std::string::npos)
      << readFile(second.log);
  EXPECT_FALSE(fs::exists(stateFile())) << "no manager was built";
  ::close(listener);
  ::close(lock);
}

TEST_F(ZeltoProcesses, UnderXvfbALinkFromASecondShellIsDownloadedAndCtrlCQuits) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  FaultServer& server = FaultServer::instance();
  // The shell writes its pid and becomes zelto, so the pid is the program's.
  fs::path pidFile = dir / "zelto.pid";
  Run xvfb = start({"xvfb-run", "-a", "env", "-u", "QT_QPA_PLATFORM", "sh", "-c",
                    "echo $$ > '" + pidFile.string() + "'; exec '" + zeltoBinary.string() + "'"});
  ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(xvfb.log);
  pid_t zelto = std::stoi(readFile(pidFile));

  std::string scenario = FaultServer::uniqueScenario();
  std::string fileUrl = server.url(scenario, "e2e.bin", "seed=11&size=2000000");
  EXPECT_EQ(launchAndWait({"zelto://add?url=" + percentEncoded(fileUrl)}), 0);
  ASSERT_TRUE(eventually([&] { return statusOf(fileUrl) == "completed"; })) << readFile(xvfb.log);
  EXPECT_TRUE(
      FaultServer::fileMatches((dir / "home" / "Downloads" / "e2e.bin").string(), 11, 2000000));
  ::kill(zelto, SIGINT);
  EXPECT_EQ(exitCode(xvfb), 0) << readFile(xvfb.log);
}

}  // namespace
}  // namespace zelto
