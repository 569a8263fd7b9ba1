/*
 * Builds the primary process's objects from the executor upwards, each taking references to those
 * built before it, and takes them down by hand in the destructor. Links arrive by two routes: the
 * launch's own go into a task posted at the end of the constructor, and those of a second launch
 * come through the instance listener, which holds them in held_ until the delegate has a model.
 * Both end in the delegate on the executor, outside the listener's callback.
 */
#include "shell/AssembledApp.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <utility>

#include "bridge/QtMainExecutor.hpp"
#include "components/Plurals.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/ProductionRunnerFactory.hpp"
#include "platform/CredentialStore.hpp"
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

namespace zelto {

namespace {

// Texts that Url::parse rejects are dropped silently, so the result may be shorter than the input,
// or empty; the order is kept.
std::vector<Url> parsed(const std::vector<std::string>& texts) {
  std::vector<Url> urls;
  for (const auto& t : texts) {
    if (auto u = Url::parse(t)) urls.push_back(*u);
  }
  return urls;
}

}  // namespace

void setUpApplication() {
  initShellResources();
  Plurals::install(*QCoreApplication::instance());
  QApplication::setOrganizationName("Zelto");
  QApplication::setApplicationName("Zelto");
  QGuiApplication::setDesktopFileName("zelto");
  // Closing the last window leaves the event loop running, so exec() returns on an explicit quit.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon::fromTheme("zelto", QIcon(":/zelto.svg")));
}

AssembledApp::AssembledApp(const Paths& paths, SingleInstance& instance,
                           const std::vector<std::string>& links)
    : instance_(instance) {
  executor_ = std::make_unique<QtMainExecutor>();
  // Signals enter the quit protocol without the confirmation: an ending session cannot answer.
  // Installed before the manager loads; the pipe is read only once the loop runs, when the
  // delegate exists.
  signalPipe_ = std::make_unique<SignalPipe>(*executor_, [this] {
    if (delegate_) delegate_->requestQuit(AppDelegate::QuitSource::signal);
  });

  // Listening before anything slow is built, so that a second launch meanwhile is answered;
  // links that come before the model are held for the launch step.
  instance_.listen([this](const ForwardRequest& request) {
    if (!delegate_ || !delegate_->model()) {
      held_.push_back(request);
      return true;
    }
    // Refused rather than accepted and lost: a terminating model opens nothing more.
    if (delegate_->model()->isTerminating()) return false;
    // The request is captured by copy because the task runs after this callback, and the reference
    // with it, is gone.
    executor_->post([this, request] { openForwarded(request); });
    return true;
  });
  defaults_ = std::make_unique<UserDefaults>(UserDefaults::defaultFile(paths.configHome));
  AppSettings::registerDefaults(*defaults_);

  auto bus = QDBusConnection::sessionBus();
  pasteboard_ = std::make_unique<QtPasteboard>();
  workspace_ = std::make_unique<DesktopWorkspace>(bus);
  badge_ = std::make_unique<LauncherBadge>(bus);
  notifications_ = std::make_unique<DBusNotifications>(bus);
  chooser_ = std::make_unique<TorrentFileChooser>();
  trayHost_ = std::make_unique<TrayHost>(bus);

  manager_ = std::make_unique<DownloadManager>(*executor_,
                                               std::make_shared<ProductionRunnerFactory>(paths),
                                               makeSecretServiceStore(), paths);
  model_ = std::make_unique<AppModel>(
      *manager_, AppPorts{*executor_, clock_, *defaults_, *pasteboard_, *workspace_, *badge_,
                          *notifications_, *chooser_});
  ui_ = std::make_unique<ZeltoApp>(*model_, *defaults_, trayHost_.get());
  motion_ = std::make_unique<DesktopMotion>(ui_->scene().motion(), bus, paths.configHome);
  alert_ = std::make_unique<QuitConfirmation>();
  delegate_ = std::make_unique<AppDelegate>(*defaults_, *alert_, *ui_);
  // The delegate takes the windows in its constructor, so the windows can learn of the delegate
  // only afterwards, through a setter.
  delegate_->setModel(model_.get());
  ui_->setDelegate(delegate_.get());

  // parsed(links) runs here, in the capture, since links is a reference that may be gone when the
  // task runs.
  executor_->post([this, paths, urls = parsed(links)] {
    delegate_->didFinishLaunching(paths, urls);
    // held_ is emptied before the first request is opened, so a request added meanwhile cannot
    // disturb this loop.
    for (const auto& request : std::exchange(held_, {})) openForwarded(request);
  });
}

void AssembledApp::openForwarded(const ForwardRequest& request) {
  // Qt's Wayland activation reads the token from the environment; it is there only for this
  // activation, so that no helper program inherits it.
  if (!request.token.empty()) {
    qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(request.token));
  }
  delegate_->openUrls(parsed(request.urls));
  if (!request.token.empty()) qunsetenv("XDG_ACTIVATION_TOKEN");
}

int AssembledApp::exec() {
  return QApplication::exec();
}

// The resets are explicit because the members' own reverse order would destroy the delegate before
// the windows. The listener and the signal pipe go first, as their callbacks read delegate_.
AssembledApp::~AssembledApp() {
  instance_.stopListening();
  signalPipe_.reset();
  delegate_->joinBackgroundWork();
  // It holds a reference to the motion preference inside the windows' scene, so it must go before
  // ui_.
  motion_.reset();
  ui_.reset();
  delegate_.reset();
  alert_.reset();
  model_.reset();
  manager_.reset();
  trayHost_.reset();
  chooser_.reset();
  notifications_.reset();
  badge_.reset();
  workspace_.reset();
  pasteboard_.reset();
  defaults_.reset();
  executor_.reset();
}

}  // namespace zelto
