// The process entry: the single instance first, then the Qt application, the manager, the
// model and the windows; after the event loop, everything down in order, the lock last.
#include <signal.h>

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/Log.hpp"
#include "bridge/QtMainExecutor.hpp"
#include "components/Plurals.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/ProductionRunnerFactory.hpp"
#include "platform/CredentialStore.hpp"
#include "platform/Paths.hpp"
#include "services/AppDelegate.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"
#include "shell/DesktopPorts.hpp"
#include "shell/Notifications.hpp"
#include "shell/QuitConfirmation.hpp"
#include "shell/SignalPipe.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/ZeltoApp.hpp"

using namespace zelto;

namespace {

std::string activationToken() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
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
  Plurals::install(app);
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
  auto defaults = std::make_unique<UserDefaults>(UserDefaults::defaultFile(paths.configHome));
  AppSettings::registerDefaults(*defaults);

  auto bus = QDBusConnection::sessionBus();
  SystemClock clock;
  auto pasteboard = std::make_unique<QtPasteboard>();
  auto workspace = std::make_unique<DesktopWorkspace>(bus);
  auto badge = std::make_unique<LauncherBadge>(bus);
  auto notifications = std::make_unique<DBusNotifications>(bus);
  auto chooser = std::make_unique<TorrentFileChooser>();

  auto manager = std::make_unique<DownloadManager>(
      *executor, std::make_shared<ProductionRunnerFactory>(paths), makeSecretServiceStore(), paths);
  auto model =
      std::make_unique<AppModel>(*manager, AppPorts{*executor, clock, *defaults, *pasteboard,
                                                    *workspace, *badge, *notifications, *chooser});
  auto ui = std::make_unique<ZeltoApp>(*model, *defaults);
  auto alert = std::make_unique<QuitConfirmation>();
  delegate = std::make_unique<AppDelegate>(*defaults, *alert, *ui);
  delegate->setModel(model.get());
  ui->setDelegate(delegate.get());

  instance->listen([&](const ForwardRequest& request) {
    if (model->isTerminating()) return false;
    std::vector<Url> urls = parsed(request.urls);
    std::string token = request.token;
    executor->post([&, urls, token] {
      // Best effort: Qt's Wayland activation reads the token from the environment.
      if (!token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
      delegate->openUrls(urls);
    });
    return true;
  });

  executor->post([&] { delegate->didFinishLaunching(paths, parsed(links)); });
  int code = QApplication::exec();

  instance->stopListening();
  signalPipe.reset();
  delegate->joinBackgroundWork();
  ui.reset();
  delegate.reset();
  alert.reset();
  model.reset();
  manager.reset();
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
