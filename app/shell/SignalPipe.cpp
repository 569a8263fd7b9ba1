/*
 * Turns termination signals into a callback on the event loop. The handler writes a byte to a
 * non-blocking pipe, the executor's watch sees it, and drain empties the pipe before calling back,
 * so signals that pile up merge into one call.
 */
#include "shell/SignalPipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace zelto {

namespace {

std::atomic<int> writeEnd{-1};

void onSignalNumber(int) {
  // The write may change errno under the interrupted code.
  int saved = errno;
  int fd = writeEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);  // a full pipe already wakes the loop
  }
  errno = saved;
}

void install(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

SignalPipe::SignalPipe(MainExecutor& executor, std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  // Stored before the handlers go in, so the first signal finds the pipe.
  writeEnd.store(fds_[1]);
  watch_ = executor.watchReadable(fds_[0], [this] { drain(); });
  install(onSignalNumber);
}

SignalPipe::~SignalPipe() {
  install(SIG_DFL);
  writeEnd.store(-1);
  watch_.reset();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void SignalPipe::drain() {
  char buf[64];
  bool any = false;
  while (::read(fds_[0], buf, sizeof buf) > 0) any = true;
  if (any) onSignal_();
}

}  // namespace zelto
