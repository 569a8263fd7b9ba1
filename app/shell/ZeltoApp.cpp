/*
 * Builds the bridge, windows, commands, scene and tray in order of dependence and joins them with
 * callbacks. The commands, the tray, its panel and Qt's own quit event all lead to requestQuit(),
 * which hands the decision to the delegate. Showing the main window gives the delegate its model
 * and starts the model. The delegate is set after construction, so each path to it checks for null
 * first.
 */
#include "shell/ZeltoApp.hpp"

#include <QApplication>
#include <QEvent>

#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"
#include "shell/DesktopPorts.hpp"
#include "views/LinkGrabberView.hpp"
#include "views/MenuBarContent.hpp"
#include "views/SettingsView.hpp"

// Stands outside the namespace because Q_INIT_RESOURCE declares a function that must be found at
// global scope.
static void initAppResources() {
  Q_INIT_RESOURCE(app);
}

namespace zelto {

namespace {

// The returned function keeps a reference to `folders`, so the chooser has to outlive each view
// that holds one.
ChooseFolder chooseWith(FolderChooser& folders) {
  return [&folders](const Url& current, std::function<void(const Url&)> receive) {
    // A URL without a file path opens the dialog with an empty path.
    folders.choose(current.filePath().value_or(std::filesystem::path()),
                   [receive = std::move(receive)](const std::filesystem::path& chosen) {
                     receive(Url::fromFilePath(chosen));
                   });
  };
}

}  // namespace

void initShellResources() {
  initAppResources();
}

ZeltoApp::ZeltoApp(AppModel& model, UserDefaults& defaults, TrayHost* trayHost)
    : model_(model),
      defaults_(defaults),
      bridge_(std::make_unique<AppModelQt>(model)),
      main_(std::make_unique<MainWindow>()),
      folders_(std::make_unique<FolderChooser>()) {
  initShellResources();
  // Comes before the commands, scene and tray are built, since they are given the same defaults or
  // objects that use them.
  AppSettings::registerDefaults(defaults_);
  using Source = AppDelegate::QuitSource;
  commands_ = std::make_unique<DownloadCommands>(
      *bridge_, defaults_,
      DownloadCommands::Hooks{
          [this] { showMainWindow(); },
          [this] { openSettings(); },
          [this] { requestQuit(Source::action); },
          [this](bool visible) { Q_EMIT main_->sidebarVisibilityRequested(visible); },
      });
  commands_->install(main_->menuBar());
  scene_ = std::make_unique<MainScene>(*bridge_, *commands_, *main_);
  scene_->view().setSheetFactory(
      [this](AppModelQt& bridge, const LinkGrabberRequest& request, QWidget* parent) -> QDialog* {
        return new LinkGrabberView(bridge, chooseWith(*folders_), request, parent);
      });
  tray_ = std::make_unique<TrayController>(
      *bridge_, defaults_,
      TrayController::Hooks{[this] { showMainWindow(); }, [this] { requestQuit(Source::action); }},
      trayHost);
  // The panel borrows the scene's pulse, frames and motion, so the scene must exist by now, and
  // the tray is the first to go in the destructor.
  tray_->setPanelContent(
      new MenuBarContent(*bridge_, scene_->pulse(), scene_->frames(), scene_->motion(),
                         MenuBarContent::Hooks{[this] { showMainWindow(); },
                                               [this] { requestQuit(Source::action); }}));

  main_->setOnShown([this] {
    if (!delegate_) return;
    delegate_->setModel(&model_);
    model_.start();
  });
  connect(bridge_.get(), &AppModelQt::isTerminatingChanged, this,
          [this] { main_->setTerminating(model_.isTerminating()); });
  connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
    if (delegate_) delegate_->lastWindowClosed();
  });
  // Qt's own quit (the session manager, quit()) would end the loop around the protocol.
  qApp->installEventFilter(this);
}

ZeltoApp::~ZeltoApp() {
  qApp->removeEventFilter(this);
  // The windows, menus and tray read the commands and the bridge: they go first.
  tray_.reset();
  settings_.reset();
  main_.reset();
  commands_.reset();
  bridge_.reset();
}

void ZeltoApp::exit() {
  // Ends the event loop directly and sends no Quit event, so the filter below does not turn it
  // into another request.
  QCoreApplication::exit(0);
}

void ZeltoApp::showMainWindow() {
  main_->bringForward();
}

bool ZeltoApp::anyWindowVisible() const {
  // settings_ stays null until the settings are first opened, and asking here must not create the
  // window.
  return main_->isVisible() || (settings_ && settings_->isVisible());
}

bool ZeltoApp::trayIconShown() const {
  return tray_->isShown();
}

SettingsWindow& ZeltoApp::settingsWindow() {
  if (!settings_) {
    settings_ = std::make_unique<SettingsWindow>();
    settings_->setContent(new SettingsView(*bridge_, defaults_, chooseWith(*folders_)));
  }
  return *settings_;
}

void ZeltoApp::openSettings() {
  settingsWindow().bringForward();
}

void ZeltoApp::requestQuit(AppDelegate::QuitSource source) {
  // A request made before the delegate is set is dropped.
  if (delegate_) delegate_->requestQuit(source);
}

bool ZeltoApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::Quit) {
    requestQuit(AppDelegate::QuitSource::qtQuit);
    // Consuming the event keeps Qt from leaving the loop by itself; the delegate ends the
    // application later through exit().
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace zelto
