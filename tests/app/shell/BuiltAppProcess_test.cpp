// test-bus: private
// The built program as a person and a desktop start it: temporary XDG folders, no session bus
// (or the suite's private one, with stand-in desktop services of this process that come late
// or never answer), offscreen (or under xvfb-run where a display matters), ended by pid.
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
#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "FaultServer.hpp"
#include "QtWait.hpp"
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
// socket answering, its state file), turning this process's loop meanwhile, which the stand-in
// desktop services need; the bound only stops a hung test.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  return test::runUntil(done, static_cast<int>(std::chrono::milliseconds(bound).count()));
}

// Runs fn on a thread while this process's loop turns: a launch that blocks must not stall the
// stand-in services it is waiting on.
template <class Fn>
auto offMainThread(Fn fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(eventually([&] { return future.wait_for(0s) == std::future_status::ready; }));
  return future.get();
}

QDBusConnection busConnection(const QString& name) {
  return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

// A Secret Service that takes every call and never answers one: a locked keyring whose prompt
// nobody sees, or a hung daemon.
class SilentKeyring : public QDBusVirtualObject {
 public:
  SilentKeyring() : bus_(busConnection("silent-keyring")) {
    bus_.registerVirtualObject("/org/freedesktop/secrets", this, QDBusConnection::SubPath);
    EXPECT_TRUE(bus_.registerService("org.freedesktop.secrets"));
  }
  ~SilentKeyring() override {
    bus_.unregisterService("org.freedesktop.secrets");
    bus_.unregisterObject("/org/freedesktop/secrets", QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus("silent-keyring");
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
    ++calls;
    return true;  // taken, never answered
  }
  std::atomic<int> calls = 0;

 private:
  QDBusConnection bus_;
};

// A StatusNotifierWatcher with a host, as a panel provides it, that can start at any time.
class TrayWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  TrayWatcher() : bus_(busConnection("tray-watcher")) {
    bus_.registerObject("/StatusNotifierWatcher", this, QDBusConnection::ExportAllContents);
    EXPECT_TRUE(bus_.registerService("org.kde.StatusNotifierWatcher"));
  }
  ~TrayWatcher() override {
    bus_.unregisterService("org.kde.StatusNotifierWatcher");
    bus_.unregisterObject("/StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("tray-watcher");
  }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return registered; }
  // Whether an item registered is still on the bus.
  bool itemAlive() const {
    return !registered.isEmpty() && bus_.interface()->isServiceRegistered(registered.back());
  }
  QStringList registered;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    registered << (service.startsWith('/') ? message().service() : service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  QDBusConnection bus_;
};

// The test's own connection to the X server of an xvfb-run: finds and closes windows, and can
// stand in for an X11 system tray.
class XDisplay {
 public:
  explicit XDisplay(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    EXPECT_FALSE(xcb_connection_has_error(c_)) << display;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XDisplay() { xcb_disconnect(c_); }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  // Top-level windows on screen now.
  std::vector<xcb_window_t> viewable() {
    std::vector<xcb_window_t> out;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return out;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* a =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr);
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) out.push_back(children[i]);
      std::free(a);
    }
    std::free(tree);
    return out;
  }
  // As a window manager's close button does.
  void close(xcb_window_t w) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = w;
    m.type = atom("WM_PROTOCOLS");
    m.data.data32[0] = atom("WM_DELETE_WINDOW");
    m.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
  }
  // Takes the system tray selection and announces it, as a tray that starts does.
  void becomeTray() {
    tray_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, tray_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(c_, tray_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = root_;
    m.type = atom("MANAGER");
    m.data.data32[0] = XCB_CURRENT_TIME;
    m.data.data32[1] = selection;
    m.data.data32[2] = tray_;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
  }
  // Whether an icon asked the tray to dock it.
  bool dockRequested() {
    const xcb_atom_t opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == opcode && m->data.data32[1] == 0) docked_ = true;  // REQUEST_DOCK
      }
      std::free(e);
    }
    return docked_;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t tray_ = XCB_WINDOW_NONE;
  bool docked_ = false;
};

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

  // The variables every run has; `extra` adds to them or replaces one of them.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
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
    for (const auto& x : extra) {
      const std::string name = x.substr(0, x.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(x);
    }
    return env;
  }
  // The suite's private bus, for a run that is to meet the stand-in services.
  static std::string onThePrivateBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return std::string("DBUS_SESSION_BUS_ADDRESS=") + (address ? address : "");
  }

  Run start(std::vector<std::string> argv, const fs::path& cwd = {},
            const std::vector<std::string>& extraEnv = {}) {
    Run run;
    run.log = dir / ("log-" + std::to_string(++runs_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> env = environment(extraEnv);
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
  Run startZelto(std::vector<std::string> args = {}, const fs::path& cwd = {},
                 const std::vector<std::string>& extraEnv = {}) {
    args.insert(args.begin(), zeltoBinary.string());
    return start(args, cwd, extraEnv);
  }
  // Zelto under its own X server; the shell notes the display and becomes zelto, so that the
  // pid is the program's.
  struct XRun {
    Run xvfb;
    pid_t zelto = -1;
    std::string display;
  };
  XRun startZeltoUnderXvfb(const std::vector<std::string>& extraEnv = {}) {
    fs::path note = dir / ("display-" + std::to_string(runs_ + 1));
    XRun x;
    x.xvfb = start({"xvfb-run", "-a", "-s", "-ac -screen 0 1280x1024x24", "env", "-u",
                    "QT_QPA_PLATFORM", "sh", "-c",
                    "echo $$ $DISPLAY > '" + note.string() + ".tmp'; mv '" + note.string() +
                        ".tmp' '" + note.string() + "'; exec '" + zeltoBinary.string() + "'"},
                   {}, extraEnv);
    EXPECT_TRUE(eventually([&] { return fs::exists(note); })) << readFile(x.xvfb.log);
    std::istringstream in(readFile(note));
    in >> x.zelto >> x.display;
    return x;
  }

  // The exit code, or -1 for a signal.
  int exitCode(const Run& run) {
    int status = 0;
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::erase(running_, run.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int launchAndWait(std::vector<std::string> args, const fs::path& cwd = {},
                    const std::vector<std::string>& extraEnv = {}) {
    return exitCode(startZelto(std::move(args), cwd, extraEnv));
  }

  fs::path socketPath() const { return dir / "run" / "zelto" / "instance"; }
  bool answers() const {
    return fs::exists(socketPath()) && offMainThread([&] {
                                         return sendToPrimary(socketPath(), {}, 5s);
                                       }) == SendResult::accepted;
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

TEST_F(ZeltoProcesses, AFreshHomeGetsItsDownloadsFolderAndTheFirstDownloadLandsThere) {
  FaultServer& server = FaultServer::instance();
  // The user's own name for the folder, not made yet, as on a freshly installed machine.
  dir.write("config/user-dirs.dirs",
            "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
            "chargements\"\n");
  const fs::path folder = dir / "home" /
                          "T\xC3\xA9l\xC3\xA9"
                          "chargements";
  Run primary = startZelto();
  ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(primary.log);
  EXPECT_TRUE(fs::is_directory(folder)) << "made at the start, before any download";

  std::string fileUrl =
      server.url(FaultServer::uniqueScenario(), "first.bin", "seed=5&size=200000");
  EXPECT_EQ(launchAndWait({"zelto://add?url=" + percentEncoded(fileUrl)}), 0);
  ASSERT_TRUE(eventually([&] { return statusOf(fileUrl) == "completed"; }))
      << readFile(primary.log);
  EXPECT_TRUE(FaultServer::fileMatches((folder / "first.bin").string(), 5, 200000));
  ::kill(primary.pid, SIGTERM);
  EXPECT_EQ(exitCode(primary), 0) << readFile(primary.log);
}

TEST_F(ZeltoProcesses, AKeyringThatNeverAnswersHoldsUpNeitherTheWindowNorASecondLaunch) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  FaultServer& server = FaultServer::instance();
  SilentKeyring keyring;
  // A list from an earlier run, so that the start asks the keyring for its cookies.
  const std::string downloads = Url::fromFilePath(dir / "home" / "Downloads").text();
  nlohmann::json state = {{"items",
                           {{{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                             {"url", "https://example.com/a.bin"},
                             {"mirrors", nlohmann::json::array()},
                             {"directory", downloads},
                             {"connections", 8},
                             {"filename", "a.bin"},
                             {"status", "paused"},
                             {"receivedBytes", 0},
                             {"averageBytesPerSecond", 0},
                             {"addedAt", 700000000}}}},
                          {"maxConcurrentDownloads", 3},
                          {"connectionsPerDownload", 16},
                          {"defaultDirectory", downloads},
                          {"autoStart", true}};
  dir.write("data/Zelto/state.json", state.dump());
  XRun x = startZeltoUnderXvfb({onThePrivateBus()});
  const Run& primary = x.xvfb;
  ASSERT_TRUE(eventually([&] { return keyring.calls > 0; })) << readFile(primary.log);
  XDisplay display(x.display);
  EXPECT_TRUE(eventually([&] { return !display.viewable().empty(); })) << "the window is up";

  // While the keyring is silent, a second launch is answered and its download completes.
  std::string fileUrl =
      server.url(FaultServer::uniqueScenario(), "during.bin", "seed=9&size=300000");
  EXPECT_EQ(
      offMainThread([&] { return launchAndWait({"zelto://add?url=" + percentEncoded(fileUrl)}); }),
      0)
      << readFile(primary.log);
  ASSERT_TRUE(eventually([&] { return statusOf(fileUrl) == "completed"; }))
      << readFile(primary.log);
  EXPECT_TRUE(
      FaultServer::fileMatches((dir / "home" / "Downloads" / "during.bin").string(), 9, 300000));
  EXPECT_EQ(itemFor("https://example.com/a.bin").value("status", ""), "paused");
  ::kill(x.zelto, SIGTERM);
  EXPECT_EQ(exitCode(primary), 0) << readFile(primary.log);
}

TEST_F(ZeltoProcesses, ATrayThatComesAfterTheStartGetsTheIconAndClosingTheWindowKeepsZelto) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  enum class Tray { statusNotifierHost, x11 };
  for (Tray tray : {Tray::statusNotifierHost, Tray::x11}) {
    SCOPED_TRACE(tray == Tray::x11 ? "an X11 tray" : "a StatusNotifierItem host");
    XRun x = startZeltoUnderXvfb({onThePrivateBus()});
    ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(x.xvfb.log);
    XDisplay display(x.display);
    std::vector<xcb_window_t> shown;
    ASSERT_TRUE(eventually([&] { return !(shown = display.viewable()).empty(); }));
    const xcb_window_t mainWindow = shown.front();

    // The panel starts only now, with Zelto's window already up.
    std::unique_ptr<TrayWatcher> watcher;
    if (tray == Tray::statusNotifierHost) {
      watcher = std::make_unique<TrayWatcher>();
      ASSERT_TRUE(eventually([&] { return watcher->itemAlive(); })) << readFile(x.xvfb.log);
    } else {
      display.becomeTray();
      ASSERT_TRUE(eventually([&] { return display.dockRequested(); })) << readFile(x.xvfb.log);
    }

    display.close(mainWindow);
    ASSERT_TRUE(eventually([&] {
      auto now = display.viewable();
      return std::find(now.begin(), now.end(), mainWindow) == now.end();
    }));
    EXPECT_TRUE(answers()) << "still running, with the icon to reach it";
    if (watcher) {
      EXPECT_TRUE(watcher->itemAlive());
    }
    ::kill(x.zelto, SIGTERM);
    EXPECT_EQ(exitCode(x.xvfb), 0) << readFile(x.xvfb.log);
  }
}

TEST_F(ZeltoProcesses, WithoutATrayClosingTheWindowAsksBeforeQuitting) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  FaultServer& server = FaultServer::instance();
  XRun x = startZeltoUnderXvfb({onThePrivateBus()});  // a session bus, but no tray on it
  ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(x.xvfb.log);
  XDisplay display(x.display);
  std::vector<xcb_window_t> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = display.viewable()).empty(); }));
  const xcb_window_t mainWindow = shown.front();
  std::string scenario = FaultServer::uniqueScenario();
  std::string slowUrl = server.url(scenario, "slow.bin", "size=50000000&rate=200000");
  EXPECT_EQ(
      offMainThread([&] { return launchAndWait({"zelto://add?url=" + percentEncoded(slowUrl)}); }),
      0);
  ASSERT_TRUE(server.waitFor(scenario, "in_flight>=1"));

  display.close(mainWindow);
  // The confirmation comes up in the window's place.
  ASSERT_TRUE(eventually([&] {
    auto now = display.viewable();
    return std::find(now.begin(), now.end(), mainWindow) == now.end() && !now.empty();
  })) << readFile(x.xvfb.log);
  ::kill(x.zelto, SIGTERM);  // an ending session answers for the user
  EXPECT_EQ(exitCode(x.xvfb), 0) << readFile(x.xvfb.log);
  EXPECT_EQ(statusOf(slowUrl), "queued");
}

TEST_F(ZeltoProcesses, AFifoAsTheSettingsFileIsSetAsideAndTheStartGoesOn) {
  const fs::path conf = dir / "config" / "Zelto" / "Zelto.conf";
  fs::create_directories(conf.parent_path());
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  for (int run = 0; run < 2; ++run) {  // a hung start made every later launch fail too
    Run primary = startZelto();
    ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(primary.log);
    ::kill(primary.pid, SIGTERM);
    EXPECT_EQ(exitCode(primary), 0) << readFile(primary.log);
    if (run == 0) {
      EXPECT_NE(readFile(primary.log).find("settings file is not a regular file, moved to"),
                std::string::npos)
          << readFile(primary.log);
    }
  }
  struct stat st {};
  EXPECT_TRUE(::lstat(conf.c_str(), &st) != 0 || S_ISREG(st.st_mode));
}

TEST_F(ZeltoProcesses, AHugeActivationTokenStaysOutOfTheEnvironmentAndTorrentsStillStart) {
  // A helper that notes the environment it got and ends; the torrent then fails, as it may.
  const fs::path helper =
      dir.write("helper.sh",
                "#!/bin/sh\n"
                "env > \"$ZELTO_TEST_NOTES/env-$$.tmp\" && "
                "mv \"$ZELTO_TEST_NOTES/env-$$.tmp\" \"$ZELTO_TEST_NOTES/env-$$\"\n");
  ::chmod(helper.c_str(), 0700);
  fs::create_directories(dir / "notes");
  Run primary = startZelto(
      {}, {},
      {"ZELTO_TORRENT_HELPER=" + helper.string(), "ZELTO_TEST_NOTES=" + (dir / "notes").string(),
       "DESKTOP_STARTUP_ID=" + std::string(100 * 1024, 's')});
  ASSERT_TRUE(eventually([&] { return answers(); })) << readFile(primary.log);
  EXPECT_NE(readFile(primary.log).find("DESKTOP_STARTUP_ID dropped"), std::string::npos)
      << readFile(primary.log);

  // Forwarded as a client may send it: far too big for any environment.
  nlohmann::json request = {
      {"urls", {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}},
      {"token", std::string(200 * 1024, 't')}};
  std::string body = request.dump();
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  frame += body;
  std::string reply = offMainThread([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      char buf[256];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  });
  EXPECT_NE(reply.find("true"), std::string::npos);
  auto notes = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "notes")) {
      if (e.path().extension() != ".tmp") out.push_back(readFile(e.path()));
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return notes().size() == 1; })) << readFile(primary.log);
  // A second torrent later still starts: nothing was left behind in the environment.
  EXPECT_EQ(launchAndWait({"magnet:?xt=urn:btih:1111111111111111111111111111111111111111"}), 0);
  ASSERT_TRUE(eventually([&] { return notes().size() == 2; })) << readFile(primary.log);
  for (const auto& env : notes()) {
    EXPECT_EQ(env.find("XDG_ACTIVATION_TOKEN="), std::string::npos);
    EXPECT_EQ(env.find("DESKTOP_STARTUP_ID="), std::string::npos);
  }
  ::kill(primary.pid, SIGTERM);
  EXPECT_EQ(exitCode(primary), 0) << readFile(primary.log);
}

}  // namespace
}  // namespace zelto

#include "BuiltAppProcess_test.moc"
