// main() of the suites that need a QApplication: widgets on the offscreen platform, Qt's event
// loop, D-Bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>
#include <cstdlib>

#include "components/Plurals.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "no_proxy", "NO_PROXY"}) {
    unsetenv(var);
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  zelto::Plurals::install(app);
  return RUN_ALL_TESTS();
}
