// SIGTERM and SIGINT as event-loop callbacks: the handler only writes a byte to a pipe.
#pragma once

#include <functional>

#include "platform/MainExecutor.hpp"

namespace zelto {

class SignalPipe {
 public:
  // Installs the handlers; onSignal runs on the main thread once per drain of the pipe.
  SignalPipe(MainExecutor& executor, std::function<void()> onSignal);
  // Restores the default dispositions.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

 private:
  void drain();

  int fds_[2] = {-1, -1};
  std::function<void()> onSignal_;
  Watch watch_;
};

}  // namespace zelto
