/*
 * Runs a child process with its standard output on a pipe and controls it through a pidfd. The
 * normal order is spawn(), read() until it returns 0, then wait(); abandon() hands the rest to a
 * background thread. read() and wait() poll the child's descriptors together with an eventfd that
 * signal() writes to, so a signal from another thread makes them work out their time-out anew.
 * They also enforce the kill delay: once it has passed after a SIGTERM, they send SIGKILL. mutex_
 * covers signalling and reaping.
 */
#include "platform/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#if __has_include(<sys/pidfd.h>)
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#define ZELTO_HAVE_PIDFD_WRAPPERS 1
#endif

#include "platform/Errors.hpp"
#include "platform/Fd.hpp"

extern char** environ;

namespace zelto {

namespace {

// A pidfd keeps naming this one process, while a plain pid can be given to another once the child
// is reaped.
int openPidfd(pid_t pid) {
#ifdef ZELTO_HAVE_PIDFD_WRAPPERS
  return pidfd_open(pid, 0);
#else
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
}

int sendSignal(int pidfd, int sig) {
#ifdef ZELTO_HAVE_PIDFD_WRAPPERS
  return pidfd_send_signal(pidfd, sig, nullptr, 0);
#else
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#endif
}

// Spawn resources released on every path out of spawn().
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Set only after a successful init, so the destructor never destroys an object that was not
  // initialised.
  bool haveActions = false;
  bool haveAttr = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::make(std::filesystem::path executable,
                                                 std::vector<std::string> arguments,
                                                 std::chrono::milliseconds killDelay) {
  // abandon() calls shared_from_this(), which needs the object to be owned by a shared_ptr.
  return std::shared_ptr<ChildProcess>(
      new ChildProcess(std::move(executable), std::move(arguments), killDelay));
}

ChildProcess::ChildProcess(std::filesystem::path executable, std::vector<std::string> arguments,
                           std::chrono::milliseconds killDelay)
    : executable_(std::move(executable)), arguments_(std::move(arguments)), killDelay_(killDelay) {
  // Non-blocking, so neither the write in signal() nor the reads that empty it can hang.
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) throw PlatformError::posix(errno);
}

ChildProcess::~ChildProcess() {
  readFd_.reset();
  {
    std::lock_guard lock(mutex_);
    if (pidfd_) {
      // Only reached when an owner dropped a live child without waiting; never leave a zombie.
      sendSignal(pidfd_.get(), SIGKILL);
      reapLocked();
    }
  }
  wakeFd_.reset();
}

bool ChildProcess::isSpawned() const {
  std::lock_guard lock(mutex_);
  return pid_ > 0;
}

// A value of nullopt removes the variable from the child's environment. The last call for a name
// wins, and only calls made before spawn() have an effect.
void ChildProcess::setEnvironment(std::string name, std::optional<std::string> value) {
  std::erase_if(environment_, [&](const auto& e) { return e.first == name; });
  environment_.emplace_back(std::move(name), std::move(value));
}

void ChildProcess::spawn() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw PlatformError::posix(errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnSetup s;
  // The posix_spawn functions return their error instead of setting errno, so rc carries the first
  // failure past the remaining steps to the one check after the spawn.
  int rc = posix_spawn_file_actions_init(&s.actions);
  s.haveActions = rc == 0;
  // The copy made by dup2 has no CLOEXEC, so descriptor 1 survives the exec while both original
  // pipe ends close.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors of other threads (curl sockets, another helper's pipe) may lack CLOEXEC.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0) {
    rc = posix_spawnattr_init(&s.attr);
    s.haveAttr = rc == 0;
  }
  // An ignored or blocked SIGTERM in this process would survive exec and make it ineffective.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = executable_.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> args = arguments_;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> changed;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(environment_.begin(), environment_.end(),
                                [&](const auto& c) { return c.first == name; });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& [name, value] : environment_) {
    if (value) changed.push_back(name + "=" + *value);
  }
  // Pointers are taken only once `changed` is complete, as a growing vector would move its strings
  // and leave earlier pointers dangling.
  for (auto& c : changed) envp.push_back(c.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  // While this process holds a write end, the pipe never reports end of file, even after the child
  // is gone.
  writeEnd.reset();
  if (rc != 0) throw PlatformError::posix(rc);

  int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    // Saved first, because closing the pipe and starting the thread may change errno.
    int err = errno;
    // Without a pidfd the child cannot be signalled safely; a closed pipe ends it (EPIPE).
    readEnd.reset();
    // Collects the exit status so that no zombie stays. It captures only the pid, so it does not
    // depend on this object's lifetime.
    std::thread([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    throw PlatformError::posix(err);
  }

  readFd_ = std::move(readEnd);
  std::lock_guard lock(mutex_);
  pid_ = pid;
  pidfd_.reset(pidfd);
  // A terminate() that came before the child existed was only noted; it is delivered now, and the
  // kill delay counts from here.
  if (terminateRequested_) {
    terminateAt_ = std::chrono::steady_clock::now();
    sendSignal(pidfd_.get(), SIGTERM);
  }
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (sig == SIGTERM) {
    terminateRequested_ = true;
    // Only the first SIGTERM starts the kill delay, so repeated calls do not postpone the SIGKILL.
    if (pidfd_ && !terminateAt_) terminateAt_ = std::chrono::steady_clock::now();
  }
  if (sig == SIGKILL && pidfd_) killed_ = true;
  // ESRCH from a child that has already exited is harmless.
  if (pidfd_) sendSignal(pidfd_.get(), sig);
  // Wakes a poll that may be waiting without limit, so that it picks up the new deadline.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

void ChildProcess::terminate() {
  signal(SIGTERM);
}

void ChildProcess::kill() {
  signal(SIGKILL);
}

// Gives -1, no limit, before a terminate request and after a SIGKILL. With a delay of 2000 ms and
// a SIGTERM 500 ms ago it gives 1500. Rounding up turns the last 0.3 ms into 1 instead of a busy
// loop of zero waits, and a passed deadline gives 0.
int ChildProcess::readTimeoutMs() {
  std::lock_guard lock(mutex_);
  if (!terminateAt_ || killed_) return -1;
  auto left = *terminateAt_ + killDelay_ - std::chrono::steady_clock::now();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

bool ChildProcess::hasExited(int timeoutMs) {
  if (exited_) return true;
  // The pidfd becomes readable when the process ends; the exit status stays with the kernel until
  // reapLocked().
  pollfd p{pidfd_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) > 0) exited_ = true;
  return exited_;
}

// Returns 0 at the end of the output and also on a poll or read error; the pipe is closed then, so
// later calls return 0 as well.
size_t ChildProcess::read(char* buffer, size_t size) {
  while (readFd_) {
    if (exited_) {
      // Everything the child wrote is already in the pipe: take it without waiting.
      pollfd p{readFd_.get(), POLLIN, 0};
      ssize_t n = 0;
      if (::poll(&p, 1, 0) > 0) {
        do {
          n = ::read(readFd_.get(), buffer, size);
        } while (n < 0 && errno == EINTR);
      }
      if (n > 0) return static_cast<size_t>(n);
      // Does not wait for end of file: a process started by the child may still hold the write end
      // open.
      readFd_.reset();
      return 0;
    }
    pollfd fds[3] = {
        {readFd_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    int timeout = readTimeoutMs();
    int rc = ::poll(fds, 3, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      readFd_.reset();
      return 0;
    }
    // The time-out is finite only after a terminate request, so this means the delay has run out.
    // kill() sets killed_, and the next poll waits without limit.
    if (rc == 0) {
      kill();
      continue;
    }
    if (fds[2].revents) {
      uint64_t v;
      // Resets the counter; otherwise every later poll would return at once.
      [[maybe_unused]] ssize_t n = ::read(wakeFd_.get(), &v, sizeof v);
    }
    // Output goes before the exit: when both are ready the data is returned, and the pidfd is
    // still readable on the next round.
    if (fds[0].revents) {
      ssize_t n = ::read(readFd_.get(), buffer, size);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      readFd_.reset();
      return 0;
    }
    if (fds[1].revents) exited_ = true;
  }
  return 0;
}

// Called with mutex_ held. Clearing pidfd_ marks the child as reaped, so signal() sends nothing
// more and a second wait() returns the stored status.
void ChildProcess::reapLocked() {
  if (!pidfd_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? st : 0;
  pidfd_.reset();
}

// Returns the raw waitpid status, or nullopt when nothing was spawned. The polling runs without
// the lock, so signal() can get in meanwhile.
std::optional<int> ChildProcess::wait() {
  {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return std::nullopt;
    if (!pidfd_) return status_;
  }
  // A child that closed its output but lives on is still bounded by a terminate request.
  while (!hasExited(0)) {
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    int timeout = readTimeoutMs();
    int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) break;
    if (rc == 0) kill();
    if (rc > 0 && fds[1].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_.get(), &v, sizeof v);
    }
  }
  std::lock_guard lock(mutex_);
  reapLocked();
  return status_;
}

void ChildProcess::abandon() {
  if (abandoned_) return;
  abandoned_ = true;
  readFd_.reset();
  {
    std::lock_guard lock(mutex_);
    if (!pidfd_) return;
  }
  // Sent before the thread starts, so its wait() already has a deadline and kills a child that
  // ignores SIGTERM. The captured self keeps this object alive until the child is reaped.
  terminate();
  std::thread([self = shared_from_this()] { self->wait(); }).detach();
}

}  // namespace zelto
