// manager_many [--limit N] [--no-state] [--ca-file PEM] LIST FOLDER: adds every URL of LIST (one
// per line) to a DownloadManager with the production runners, saving into FOLDER, and runs the
// main loop until every download has ended. Prints "files N completed C failed F seconds T";
// exit status 1 when any download failed. The state file lives in FOLDER/.state unless
// --no-state. --ca-file trusts that certificate for HTTPS in this process only.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/DownloadManager.hpp"
#include "manager/ProductionRunnerFactory.hpp"
#include "platform/Http.hpp"
#include "platform/MainExecutor.hpp"

namespace {

// The smallest main loop the manager needs: posts in order, timers, and descriptor watches
// (the inbox), woken through an eventfd.
class Loop : public zelto::MainExecutor {
 public:
  using Clock = std::chrono::steady_clock;

  // Nonblocking matters because run() reads this descriptor on every pass, also when a timer or a
  // watch ended the poll and nothing was posted; a blocking read would then hang the loop.
  Loop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Loop() override { ::close(wakeFd_); }

  // May be called from any thread: the queue is locked, and the write leaves the eventfd readable,
  // so a post made just before poll() still wakes it.
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  // Touches timers_ without the mutex, so it belongs on the loop's thread. No wake is needed
  // there, since run() works out its timeout afresh on each pass. Dropping the returned handle
  // cancels the timer.
  zelto::Timer postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto alive = std::make_shared<bool>(true);
    timers_.push_back({Clock::now() + delay, std::move(fn), alive});
    return std::make_unique<Handle>(alive);
  }
  // The same rules as postAfter(), but a watch stays until its handle is dropped. The descriptor
  // remains the caller's to close.
  zelto::Watch watchReadable(int fd, std::function<void()> fn) override {
    auto alive = std::make_shared<bool>(true);
    watches_.push_back({fd, std::move(fn), alive});
    return std::make_unique<Handle>(alive);
  }
  bool isMainThread() const override { return std::this_thread::get_id() == main_; }

  // Runs callbacks until done() holds.
  void run(const std::function<bool()>& done) {
    // done() is tested before the first poll and then once per pass, so a run with nothing to wait
    // for returns at once instead of blocking.
    while (!done()) {
      std::erase_if(watches_, [](const WatchEntry& w) { return !*w.alive; });
      // Fired and cancelled timers must go before the timeout is computed: one left in the list
      // would be overdue, give a wait of 0 and make the loop spin.
      std::erase_if(timers_, [](const TimerEntry& t) { return !*t.alive; });
      int wait = -1;
      for (const auto& t : timers_) {
        // Rounded up, because 0.4 ms cut to 0 would poll in a busy loop until the timer is due.
        // Timers 250 ms and 40 ms away give a wait of 40, an overdue one gives 0, and without
        // timers the -1 lets poll() wait indefinitely.
        auto ms = std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(t.due - Clock::now()).count());
        wait = static_cast<int>(wait < 0 ? ms : std::min<int64_t>(wait, ms));
      }
      std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
      for (const auto& w : watches_) fds.push_back({w.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), wait);
      uint64_t count;
      // One read resets the counter however many posts were made. It has to come before the swap:
      // a post arriving after the read signals again, whereas reading last could swallow the wake
      // of a callback still in the queue.
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mutex_);
        // Callbacks run outside the lock, so they can call post() themselves; what they add waits
        // for the next pass.
        batch.swap(queue_);
      }
      for (auto& fn : batch) fn();
      const auto watches = watches_;
      for (size_t i = 0; i < watches.size(); ++i) {
        if ((fds[i + 1].revents & POLLIN) && *watches[i].alive) watches[i].fn();
      }
      const auto now = Clock::now();
      // A copy, since a callback may call postAfter() and reallocate timers_. The alive flags are
      // shared with the copy, so a timer cancelled by an earlier callback of this pass is still
      // skipped.
      auto timers = timers_;
      for (auto& t : timers) {
        if (t.due <= now && *t.alive) {
          *t.alive = false;
          t.fn();
        }
      }
    }
  }

 private:
  struct Handle : zelto::ExecutorHandle {
    explicit Handle(std::shared_ptr<bool> a) : alive(std::move(a)) {}
    // Only the flag changes here; run() erases the entry at the start of its next pass, so handles
    // can be dropped from inside a callback.
    ~Handle() override { *alive = false; }
    std::shared_ptr<bool> alive;
  };
  struct TimerEntry {
    Clock::time_point due;
    std::function<void()> fn;
    std::shared_ptr<bool> alive;
  };
  struct WatchEntry {
    int fd;
    std::function<void()> fn;
    std::shared_ptr<bool> alive;
  };

  // Taken at construction, so the Loop must be created on the thread that calls run().
  const std::thread::id main_ = std::this_thread::get_id();
  const int wakeFd_;
  // Guards queue_ alone; the timers and watches belong to the loop's thread.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::vector<TimerEntry> timers_;
  std::vector<WatchEntry> watches_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int64_t limit = 8;
  bool withState = true;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--limit" && i + 1 < argc) {
      // Text that is not a number becomes 0 and is turned away by the limit check below.
      limit = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--no-state") {
      withState = false;
    } else if (a == "--ca-file" && i + 1 < argc) {
      zelto::http::setCAFileForTesting(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2 || limit < 1) {
    std::fprintf(stderr,
                 "usage: manager_many [--limit N] [--no-state] [--ca-file PEM] LIST FOLDER\n");
    return 2;
  }
  std::vector<zelto::Url> urls;
  std::ifstream list(args[0]);
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    auto u = zelto::Url::parse(line);
    if (!u) {
      std::fprintf(stderr, "manager_many: not a URL: %s\n", line.c_str());
      return 2;
    }
    urls.push_back(*u);
  }
  const std::filesystem::path folder = std::filesystem::absolute(args[1]);
  std::filesystem::create_directories(folder);

  zelto::Paths paths;
  if (withState) paths.dataDir = folder / ".state";
  paths.downloadsDir = folder;
  paths.homeDir = folder;
  paths.tmpDir = folder;

  Loop loop;
  const auto start = std::chrono::steady_clock::now();
  int64_t completed = 0, failed = 0;
  {
    zelto::DownloadManager manager(loop, std::make_shared<zelto::ProductionRunnerFactory>(paths),
                                   nullptr, paths, zelto::Url::fromFilePath(folder));
    // Both callbacks are set before the first add(), because the loop ends only when their counts
    // add up to the number of URLs: with three URLs, two completed and one failed end it, and the
    // exit status is 1.
    manager.setOnCompleted([&](const auto&) { ++completed; });
    manager.setOnFailed([&](const auto& item) {
      ++failed;
      std::fprintf(stderr, "failed: %s: %s\n", item->url().text().c_str(),
                   item->errorMessage().value_or("").c_str());
    });
    manager.setMaxConcurrentDownloads(limit);
    for (const auto& u : urls) manager.add({.url = u});
    const auto total = static_cast<int64_t>(urls.size());
    loop.run([&] { return completed + failed == total; });
  }
  // Read after the inner block closes, so the time includes destroying the manager, which the loop
  // outlives.
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("files %zu completed %lld failed %lld seconds %.3f\n", urls.size(),
              static_cast<long long>(completed), static_cast<long long>(failed), took.count());
  return failed == 0 && completed == static_cast<int64_t>(urls.size()) ? 0 : 1;
}
