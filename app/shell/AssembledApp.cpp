#include "shell/AssembledApp.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>

#include "bridge/QtMainExecutor.hpp"
#include "components/Plurals.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/ProductionRunnerFactory.hpp"
#include "platform/CredentialStore.hpp"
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

namespace zelto {

namespace {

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
  defaults_ = std::make_unique<UserDefaults>(UserDefaults::defaultFile(paths.configHome));
  AppSettings::registerDefaults(*defaults_);

  auto bus = QDBusConnection::sessionBus();
  pasteboard_ = std::make_unique<QtPasteboard>();
  workspace_ = std::make_unique<DesktopWorkspace>(bus);
  badge_ = std::make_unique<LauncherBadge>(bus);
  notifications_ = std::make_unique<DBusNotifications>(bus);
  chooser_ = std::make_unique<TorrentFileChooser>();

  manager_ = std::make_unique<DownloadManager>(*executor_,
                                               std::make_shared<ProductionRunnerFactory>(paths),
                                               makeSecretServiceStore(), paths);
  model_ = std::make_unique<AppModel>(
      *manager_, AppPorts{*executor_, clock_, *defaults_, *pasteboard_, *workspace_, *badge_,
                          *notifications_, *chooser_});
  ui_ = std::make_unique<ZeltoApp>(*model_, *defaults_);
  alert_ = std::make_unique<QuitConfirmation>();
  delegate_ = std::make_unique<AppDelegate>(*defaults_, *alert_, *ui_);
  delegate_->setModel(model_.get());
  ui_->setDelegate(delegate_.get());

  instance_.listen([this](const ForwardRequest& request) {
    if (model_->isTerminating()) return false;
    std::vector<Url> urls = parsed(request.urls);
    std::string token = request.token;
    executor_->post([this, urls, token] {
      // Best effort: Qt's Wayland activation reads the token from the environment.
      if (!token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
      delegate_->openUrls(urls);
    });
    return true;
  });

  executor_->post(
      [this, paths, urls = parsed(links)] { delegate_->didFinishLaunching(paths, urls); });
}

int AssembledApp::exec() {
  return QApplication::exec();
}

AssembledApp::~AssembledApp() {
  instance_.stopListening();
  signalPipe_.reset();
  delegate_->joinBackgroundWork();
  ui_.reset();
  delegate_.reset();
  alert_.reset();
  model_.reset();
  manager_.reset();
  chooser_.reset();
  notifications_.reset();
  badge_.reset();
  workspace_.reset();
  pasteboard_.reset();
  defaults_.reset();
  executor_.reset();
}

}  // namespace zelto
