// The process entry: the single instance first, then the Qt application and the instance's
// socket, the manager, the model and the windows; after the event loop, everything down in
// order, the lock last.
#include <signal.h>

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/Log.hpp"
#include "bridge/QtMainExecutor.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/ProductionRunnerFactory.hpp"
#include "platform/CredentialStore.hpp"
#include "platform/Paths.hpp"
#include "services/AppDelegate.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"
#include "shell/DesktopMotion.hpp"
#include "shell/DesktopPorts.hpp"
#include "shell/Notifications.hpp"
#include "shell/QuitConfirmation.hpp"
#include "shell/SignalPipe.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/TrayHost.hpp"
#include "shell/ZeltoApp.hpp"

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

std::vector<Url> parsed(const std::vector<std::string>& texts) {
  std::vector<Url> urls;
  for (const auto& t : texts) {
    if (auto u = Url::parse(t)) urls.push_back(*u);
  }
  return urls;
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
  initShellResources();
  QApplication::setOrganizationName("Zelto");
  QApplication::setApplicationName("Zelto");
  QApplication::setApplicationVersion(ZELTO_VERSION);
  QGuiApplication::setDesktopFileName("zelto");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon::fromTheme("zelto", QIcon(":/zelto.svg")));

  auto executor = std::make_unique<QtMainExecutor>();
  // Signals enter the quit protocol without the confirmation: an ending session cannot answer.
  // Installed before the manager loads; the pipe is read only once the loop runs, when the
  // delegate exists.
  std::unique_ptr<AppDelegate> delegate;
  auto signalPipe = std::make_unique<SignalPipe>(*executor, [&] {
    if (delegate) delegate->requestQuit(AppDelegate::QuitSource::signal);
  });

  // Listening before anything slow is built, so that a second launch meanwhile is answered;
  // links that come before the model are held for the launch step.
  std::vector<ForwardRequest> held;
  auto openForwarded = [&](const ForwardRequest& request) {
    // Qt's Wayland activation reads the token from the environment; it is there only for this
    // activation, so that no helper program inherits it.
    if (!request.token.empty()) {
      qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(request.token));
    }
    delegate->openUrls(parsed(request.urls));
    if (!request.token.empty()) qunsetenv("XDG_ACTIVATION_TOKEN");
  };
  instance->listen([&](const ForwardRequest& request) {
    if (!delegate || !delegate->model()) {
      held.push_back(request);
      return true;
    }
    if (delegate->model()->isTerminating()) return false;
    executor->post([&, request] { openForwarded(request); });
    return true;
  });

  auto defaults = std::make_unique<UserDefaults>(UserDefaults::defaultFile(paths.configHome));
  AppSettings::registerDefaults(*defaults);

  auto bus = QDBusConnection::sessionBus();
  SystemClock clock;
  auto pasteboard = std::make_unique<QtPasteboard>();
  auto workspace = std::make_unique<DesktopWorkspace>(bus);
  auto badge = std::make_unique<LauncherBadge>(bus);
  auto notifications = std::make_unique<DBusNotifications>(bus);
  auto chooser = std::make_unique<TorrentFileChooser>();
  auto trayHost = std::make_unique<TrayHost>(bus);

  auto manager = std::make_unique<DownloadManager>(
      *executor, std::make_shared<ProductionRunnerFactory>(paths), makeSecretServiceStore(), paths);
  auto model =
      std::make_unique<AppModel>(*manager, AppPorts{*executor, clock, *defaults, *pasteboard,
                                                    *workspace, *badge, *notifications, *chooser});
  auto ui = std::make_unique<ZeltoApp>(*model, *defaults, trayHost.get());
  auto motion = std::make_unique<DesktopMotion>(ui->scene().motion(), bus, paths.configHome);
  auto alert = std::make_unique<QuitConfirmation>();
  delegate = std::make_unique<AppDelegate>(*defaults, *alert, *ui);
  delegate->setModel(model.get());
  ui->setDelegate(delegate.get());

  executor->post([&] {
    delegate->didFinishLaunching(paths, parsed(links));
    for (const auto& request : std::exchange(held, {})) openForwarded(request);
  });
  int code = QApplication::exec();

  instance->stopListening();
  signalPipe.reset();
  delegate->joinBackgroundWork();
  motion.reset();
  ui.reset();
  delegate.reset();
  alert.reset();
  model.reset();
  manager.reset();
  trayHost.reset();
  chooser.reset();
  notifications.reset();
  badge.reset();
  workspace.reset();
  pasteboard.reset();
  defaults.reset();
  executor.reset();
  instance.reset();
  return code;
}
