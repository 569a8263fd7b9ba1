/*
 * Measures how long the main thread leaves its event loop unturned. A second thread posts one
 * numbered probe at a time to that loop and polls for its answer, not counting time the main
 * thread spent waiting for a CPU. Past the limit it records the hang under the current step and
 * signals the main thread to print its own stack; far past it, it ends the process. The mutex
 * guards the step, the hang list and the stop flag, while answers come back through atomics.
 */
#include "HangWatchdog.hpp"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
#define ZELTO_JOURNEY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELTO_JOURNEY_ASAN 1
#endif
#endif
#ifdef ZELTO_JOURNEY_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define ZELTO_JOURNEY_TSAN 1
#endif

namespace zelto::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Nanoseconds the thread has spent runnable but waiting for a CPU; 0 when the kernel keeps no
// scheduler statistics, which leaves the wall time as the measure.
int64_t runqueueWaitNs(int tid) {
  // The first two fields are nanoseconds on a CPU and nanoseconds waiting for one.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t onCpu = 0, waiting = 0;
  if (!(in >> onCpu >> waiting)) return 0;
  return waiting;
}

// Prints the stack of the thread it interrupts: where the main thread stands still.
void printStack(int) {
  // Runs inside a signal handler, so it uses write() and not stdio; sizeof counts the closing NUL,
  // hence the minus one.
  static const char line[] = "--- the main thread's stack:\n";
  (void)!::write(2, line, sizeof line - 1);
#ifdef ZELTO_JOURNEY_ASAN
  __sanitizer_print_stack_trace();
#else
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, 2);
#endif
}

}  // namespace

milliseconds HangWatchdog::defaultLimit() {
#if defined(ZELTO_JOURNEY_ASAN)
  return milliseconds(3000);
#elif defined(ZELTO_JOURNEY_TSAN)
  return milliseconds(5000);  // every access checked: the slowest build
#else
  return milliseconds(1000);
#endif
}

// Construct it on the thread to be watched, whose id is taken here.
HangWatchdog::HangWatchdog(milliseconds limit)
    : limit_(limit),
      mainTid_(static_cast<int>(::syscall(SYS_gettid))),
      receiver_(std::make_unique<PostedCalls>()) {
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside the signal handler
  struct sigaction sa {};
  sa.sa_handler = printStack;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR2, &sa, nullptr);
  // Started last: the thread uses the receiver and sends SIGUSR2, which would kill the process
  // without the handler.
  thread_ = std::thread([this] { run(); });
}

HangWatchdog::~HangWatchdog() {
  // The thread is joined first, since it pushes to the receiver and may still signal.
  stop();
  receiver_.reset();  // probes still queued die with it
  ::signal(SIGUSR2, SIG_DFL);
}

void HangWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The joinable check lets the destructor call stop() again after an explicit one.
  if (thread_.joinable()) thread_.join();
}

void HangWatchdog::setStep(std::string step) {
  std::lock_guard lock(mutex_);
  step_ = std::move(step);
}

std::vector<std::string> HangWatchdog::hangs() const {
  std::lock_guard lock(mutex_);
  return hangs_;
}

// Call without the mutex, which it takes itself. An ended hang overwrites its earlier line, so
// "more than 1.1 s" becomes, say, "2.4 s" and stays one entry.
void HangWatchdog::report(milliseconds stood, bool ended) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(stood.count()) / 1000);
  std::string line = std::string("the main thread did not turn its event loop for ") +
                     (ended ? "" : "more than ") + text + " while: " + hangStep_;
  std::lock_guard lock(mutex_);
  if (ended && !hangs_.empty()) {
    hangs_.back() = line;
  } else {
    hangs_.push_back(line);
  }
}

void HangWatchdog::run() {
  uint64_t sent = 0;
  Clock::time_point postedAt{};
  int64_t waitAtPost = 0;
  bool reported = false;
  milliseconds stood{0};
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const bool answered = answered_.load() >= sent;
    if (answered) {
      if (reported) {
        lock.unlock();
        report(lengthUntilAnswer(postedAt, waitAtPost), true);
        lock.lock();
      }
      reported = false;
      ++sent;
      postedAt = Clock::now();
      waitAtPost = runqueueWaitNs(mainTid_);
      const uint64_t probe = sent;
      receiver_->push([this, probe] {
        // The time is stored before the number, so whoever sees the probe answered also reads its
        // time.
        answeredAtNs_.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count());
        answered_.store(probe);
      });
    } else {
      const auto wall = std::chrono::duration_cast<milliseconds>(Clock::now() - postedAt);
      const auto queued = milliseconds((runqueueWaitNs(mainTid_) - waitAtPost) / 1000000);
      // With 1,400 ms on the clock and 600 ms of them queued, 800 ms count, which is under a 1,000
      // ms limit.
      stood = wall - queued;
      if (stood > limit_ && !reported) {
        reported = true;
        // Kept apart from step_, which may move on before the hang's final length is reported.
        hangStep_ = step_;
        hangCount_.fetch_add(1);
        lock.unlock();
        report(stood, false);
        std::fprintf(stderr, "HANG: %s\n", hangs().back().c_str());
        ::syscall(SYS_tgkill, ::getpid(), mainTid_, SIGUSR2);
        lock.lock();
      }
      if (reported && stood > limit_ + fatalAfter) {
        std::fprintf(stderr, "HANG: the main thread has stood still for %lld s while: %s\n",
                     static_cast<long long>(stood.count() / 1000), hangStep_.c_str());
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, which could wait for the stuck thread.
        std::_Exit(1);
      }
    }
    // Releases the mutex while waiting; a stop notified while the lock was dropped for a report is
    // noticed within 50 ms.
    cv_.wait_for(lock, milliseconds(50));
  }
  // The answer may have come just before the stop; without one, the "more than" line stands.
  if (reported && answered_.load() >= sent) {
    lock.unlock();
    report(lengthUntilAnswer(postedAt, waitAtPost), true);
  }
}

milliseconds HangWatchdog::lengthUntilAnswer(Clock::time_point postedAt, int64_t waitAtPost) const {
  // Uses the moment the probe ran, not the poll that noticed it up to 50 ms later.
  const auto answeredAt = Clock::time_point(std::chrono::nanoseconds(answeredAtNs_.load()));
  const auto queued = milliseconds((runqueueWaitNs(mainTid_) - waitAtPost) / 1000000);
  // The queue wait is read now, a little after the answer: never below what was seen.
  return std::max(std::chrono::duration_cast<milliseconds>(answeredAt - postedAt) - queued, limit_);
}

}  // namespace zelto::test
