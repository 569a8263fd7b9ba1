// A child program whose standard output is read through a pipe. Signals go only through a
// pidfd, so a reaped and reused pid is never hit, and every child is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Fd.hpp"

namespace zelto {

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  static constexpr std::chrono::milliseconds defaultKillDelay{5000};

  // Nothing runs until spawn(); a terminate() before then is harmless.
  static std::shared_ptr<ChildProcess> make(std::filesystem::path executable,
                                            std::vector<std::string> arguments,
                                            std::chrono::milliseconds killDelay = defaultKillDelay);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Before spawn(): the child's environment is this process's with `name` set to `value`, or
  // without `name` when there is no value.
  void setEnvironment(std::string name, std::optional<std::string> value);

  // Standard output to a pipe, standard error to /dev/null, standard input and the environment
  // inherited (with the changes above), every other descriptor closed. Throws PlatformError
  // (PosixError) on failure. A terminate() that came earlier is carried out right after the spawn.
  void spawn();

  // SIGTERM; from any thread, any number of times; nothing before spawn() or after the reap.
  void terminate();
  // SIGKILL, with the same guarantees.
  void kill();

  // Blocks until output arrives; 0 once the output has ended. The output ends at EOF, or once
  // the child has exited and what it wrote is read (a grandchild may still hold the pipe).
  // Sends SIGKILL when the child has not exited killDelay after a terminate request.
  size_t read(char* buffer, size_t size);

  // Reaps the child (after read() has returned 0); returns the wait status, or none when the
  // child was never spawned.
  std::optional<int> wait();

  // Stops reading: closes the pipe and leaves the child to a detached reaper that sends
  // SIGKILL after killDelay and reaps it. For an owner that does not wait for the end; only the
  // first call acts.
  void abandon();

  pid_t pid() const { return pid_; }
  bool isSpawned() const;

 private:
  ChildProcess(std::filesystem::path executable, std::vector<std::string> arguments,
               std::chrono::milliseconds killDelay);
  void signal(int sig);
  bool hasExited(int timeoutMs);
  void reapLocked();
  int readTimeoutMs();

  const std::filesystem::path executable_;
  const std::vector<std::string> arguments_;
  const std::chrono::milliseconds killDelay_;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_;

  // Guards the pidfd (closed by the reap) against concurrent signals and the terminate flag.
  mutable std::mutex mutex_;
  UniqueFd pidfd_;
  bool terminateRequested_ = false;
  std::optional<std::chrono::steady_clock::time_point> terminateAt_;
  bool killed_ = false;
  std::optional<int> status_;

  // Owner thread only.
  pid_t pid_ = -1;
  UniqueFd readFd_;
  UniqueFd wakeFd_;  // eventfd: a terminate request wakes a blocked read()
  bool exited_ = false;
  bool abandoned_ = false;
};

}  // namespace zelto
