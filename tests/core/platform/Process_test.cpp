// test-labels: threaded
#include "platform/Process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Errors.hpp"

using namespace zelto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<ChildProcess> shell(const std::string& script,
                                    std::chrono::milliseconds killDelay = 5000ms) {
  return ChildProcess::make("/bin/sh", {"-c", script}, killDelay);
}

std::string readAll(ChildProcess& p) {
  std::string out;
  char buf[4096];
  while (size_t n = p.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

bool pidGone(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

uint64_t maskOf(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << key << " missing in " << status;
  return ~0ull;
}

}  // namespace

TEST(ChildProcess, ReadsOutputToTheEndAndReapsWithTheStatus) {
  auto p = shell("printf 'one\\n'; printf 'two' >&2; printf 'three\\n'; exit 3");
  p->spawn();
  EXPECT_EQ(readAll(*p), "one\nthree\n");
  auto st = p->wait();
  ASSERT_TRUE(st);
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 3);
  EXPECT_TRUE(pidGone(p->pid()));
}

// The child must not inherit what this process set up for itself: an ignored or blocked SIGTERM,
// the ignored SIGPIPE of the test main, descriptors without close-on-exec.
TEST(ChildProcess, ChildStartsCleanWhateverTheParentHolds) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {
  }, oldTerm{}, oldInt{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &oldTerm), 0);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &oldInt), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  auto p = shell("readlink /proc/$$/fd/2; [ -e /proc/$$/fd/" + std::to_string(leaked) +
                 " ] && echo leaked; "
                 // The shell's own builtin reads its status: a forked grep would see the mask
                 // the shell blocks while it waits for its children.
                 "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; "
                 "done < /proc/$$/status");
  p->spawn();
  std::string out = readAll(*p);
  p->wait();

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  ::close(leaked);

  EXPECT_EQ(out.substr(0, out.find('\n')), "/dev/null");
  EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
  EXPECT_EQ(maskOf(out, "SigBlk"), 0u);
  uint64_t ign = maskOf(out, "SigIgn");
  for (int sig : {SIGTERM, SIGINT, SIGPIPE}) EXPECT_EQ(ign & (1ull << (sig - 1)), 0u) << sig;
}

TEST(ChildProcess, MissingProgramFailsWithTheSystemError) {
  auto p = ChildProcess::make("/nonexistent/zelto-test-program", {});
  try {
    p->spawn();
    FAIL() << "spawned";
  } catch (const PlatformError& e) {
    ASSERT_TRUE(e.posixError());
    EXPECT_EQ(e.posixError()->errnoValue, ENOENT);
  }
  EXPECT_FALSE(p->isSpawned());
  EXPECT_FALSE(p->wait());
  p->terminate();  // harmless: nothing was launched
}

// Each script ends only through a signal; the second case ignores SIGTERM, so only the kill after
// the delay ends it, and a grandchild ("sleep") still holds the pipe when it dies.
TEST(ChildProcess, TerminateEndsTheOutputAndEscalates) {
  struct Case {
    const char* name;
    const char* script;
    int expectedSignal;
  };
  const Case cases[] = {
      {"default TERM", "echo up; exec sleep 30", SIGTERM},
      {"TERM ignored", "trap '' TERM; echo up; while :; do sleep 0.2; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = shell(c.script, 400ms);
    p->spawn();
    char buf[16];
    ASSERT_GT(p->read(buf, sizeof buf), 0u);
    std::thread other([&] { p->terminate(); });
    other.join();
    std::string rest = readAll(*p);
    auto st = p->wait();
    ASSERT_TRUE(st);
    ASSERT_TRUE(WIFSIGNALED(*st));
    EXPECT_EQ(WTERMSIG(*st), c.expectedSignal);
    p->terminate();  // after the reap: no signal can reach a reused pid
  }
}

TEST(ChildProcess, TerminateBeforeSpawnIsCarriedOutAtTheSpawn) {
  auto p = shell("echo started; sleep 30");
  p->terminate();
  EXPECT_FALSE(p->isSpawned());
  p->spawn();
  readAll(*p);
  auto st = p->wait();
  ASSERT_TRUE(st && WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
}

TEST(ChildProcess, AbandonedChildIsKilledAndReaped) {
  auto p = shell("trap '' TERM; echo up; exec 1>&-; while :; do sleep 0.2; done", 300ms);
  p->spawn();
  char buf[16];
  ASSERT_GT(p->read(buf, sizeof buf), 0u);
  pid_t pid = p->pid();
  p->abandon();
  p.reset();
  auto deadline = Clock::now() + 5s;
  while (!pidGone(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pidGone(pid)) << "child " << pid << " left running or as a zombie";
}
