// main() of the journeys: a private X server (Xvfb, which picks a free display itself), the
// xcb platform on it, one QApplication set up as the program sets up its own, then GoogleTest.
// The session bus is the private one of dbus-run-session, which CTest puts around the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TiedProcess.hpp"
#include "shell/AssembledApp.hpp"

namespace {

pid_t xvfb = -1;

// The display number Xvfb writes once it accepts clients; empty when it could not start.
std::string startXvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  xvfb = zelto::test::startTied(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      "/dev/null", fds[1]);
  ::close(fds[1]);
  std::string display;
  char c;
  while (xvfb > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  ::close(fds[0]);
  return display;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "no_proxy", "NO_PROXY"}) {
    unsetenv(var);
  }
  const std::string display = startXvfb();
  if (display.empty()) {
    zelto::test::stopTied(xvfb);
    std::fprintf(stderr, "Xvfb did not start (scripts/install-deps.sh installs xvfb)\n");
    return 1;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Qt's own file dialogs and no desktop theme, whatever the machine's session says.
  unsetenv("QT_QPA_PLATFORMTHEME");
  unsetenv("XDG_CURRENT_DESKTOP");
  int code;
  {
    QApplication app(argc, argv);
    zelto::setUpApplication();
    // The texts the journeys read are the English ones, numbers as en_US writes them.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
  }
  zelto::test::stopTied(xvfb);
  return code;
}
