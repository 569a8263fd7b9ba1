/*
 * Forks a child that the kernel kills when its parent goes away, points its output at a log,
 * closes its other descriptors and runs the program; stopping one also reaps it.
 */
#include "TiedProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelto::test {

pid_t startTied(const std::vector<std::string>& argv, const std::string& log, int fd3) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no death signal would come; a
  // changed parent id tells the child to leave.
  if (::getppid() != parent) ::_exit(127);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (fd3 >= 0) ::dup2(fd3, 3);
  ::close_range(fd3 >= 0 ? 4 : 3, ~0u, 0);
  ::signal(SIGPIPE, SIG_DFL);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void stopTied(pid_t pid) {
  // A failed start gives -1, and kill(-1) would signal every process this user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace zelto::test
