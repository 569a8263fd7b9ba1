// The process entry: the single instance first, then the Qt application and the instance's
// socket, the manager, the model and the windows; after the event loop, everything down in
// order, the lock last.
#include <signal.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/Log.hpp"
#include "platform/Paths.hpp"
#include "services/AppDelegate.hpp"
#include "shell/AssembledApp.hpp"
#include "shell/SingleInstance.hpp"

using namespace zelto;

namespace {

constexpr const char* tokenVariables[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};

std::string activationToken() {
  for (const char* name : tokenVariables) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

// A launcher's variable that holds no token is dropped before anything starts: every helper
// program inherits the environment, and a huge one fails each of their starts.
void dropOddTokens() {
  for (const char* name : tokenVariables) {
    const char* v = std::getenv(name);
    if (!v || isActivationToken(v)) continue;
    Log::warn([&] { return std::string(name) + " dropped: it holds no activation token"; });
    ::unsetenv(name);
  }
}

// Brings Qt's own messages into the application log, marked by a prefix. A fatal message is logged
// as an error; Qt itself then aborts the process once the handler returns.
void routeQtMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  std::string line = "qt: " + text.toStdString();
  switch (type) {
    case QtDebugMsg:
      Log::debug(line);
      break;
    case QtInfoMsg:
      Log::info(line);
      break;
    case QtWarningMsg:
      Log::warn(line);
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      Log::error(line);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  dropOddTokens();
  Paths paths = Paths::fromEnvironment();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::vector<std::string> links =
      normalizeArguments(std::vector<std::string>(argv + 1, argv + argc), cwd);

  // Before any manager exists: a second process on the same state file and part files would
  // corrupt them.
  auto folder = instanceFolder(paths);
  if (!folder) {
    std::fprintf(stderr, "Zelto: no private runtime folder\n");
    return 1;
  }
  auto instance = std::make_unique<SingleInstance>(*folder);
  auto claim = instance->claim({links, activationToken()});
  if (!claim.primary) {
    if (!claim.message.empty()) std::fprintf(stderr, "%s\n", claim.message.c_str());
    return claim.exitCode;
  }

  qInstallMessageHandler(routeQtMessages);
  QApplication app(argc, argv);
  setUpApplication();
  QApplication::setApplicationVersion(ZELTO_VERSION);
  int code;
  {
    AssembledApp assembled(paths, *instance, links);
    code = assembled.exec();
  }
  instance.reset();
  return code;
}
