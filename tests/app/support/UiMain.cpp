// main() of the UI suites: one QApplication with the look every test and screenshot assumes
// (offscreen, Fusion, DejaVu Sans at 13 px, en_US, UTC), then GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QStyleFactory>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "components/Plurals.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "no_proxy", "NO_PROXY"}) {
    unsetenv(var);
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("TZ", "UTC", 1);
  tzset();
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  QApplication::setFont(font);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  zelto::Plurals::install(app);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
