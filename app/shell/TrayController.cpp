/*
 * Keeps a tray icon, its menu and a small panel in step with the setting, the tray host and the
 * model. update creates or removes the icon and renews its tooltip, refreshMenu sets labels and
 * enabled states after a model flush, and a click on the icon toggles the panel. The menu and the
 * panel are built once and outlive the icon, which may come and go many times.
 */
#include "shell/TrayController.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QVBoxLayout>

#include "base/ByteFormat.hpp"
#include "bridge/AppModelQt.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"
#include "shell/TrayHost.hpp"
#include "shell/Windows.hpp"
#include "views/ViewLabels.hpp"

namespace zelto {

TrayController::TrayController(AppModelQt& bridge, UserDefaults& defaults, Hooks hooks,
                               TrayHost* host, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      defaults_(defaults),
      hooks_(std::move(hooks)),
      host_(host),
      menu_(std::make_unique<QMenu>()) {
  open_ = menu_->addAction(tr("Open Zelto"), this, [this] { hooks_.openMainWindow(); });
  pauseOrResume_ = menu_->addAction(tr("Pause All"), this, [this] {
    AppModel& m = bridge_.model();
    // The state is read again at the click, as the label dates from the last refresh. Pausing is
    // tried before resuming, in the same order as refreshMenu chooses the label.
    if (m.isTerminating()) return;
    if (m.canPause()) {
      m.manager().pauseAll();
    } else if (m.canResume()) {
      m.resumeAll();
    }
  });
  menu_->addSeparator();
  quit_ = menu_->addAction(tr("Quit"), this, [this] {
    if (!bridge_.model().isTerminating()) hooks_.requestQuit();
  });

  // A tool window, never a popup: a parentless popup fails on Wayland.
  panel_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  panel_->setObjectName("trayPanel");
  auto* layout = new QVBoxLayout(panel_);
  layout->setContentsMargins(0, 0, 0, 0);
  // The panel takes its content's size, also when rows come and go while it shows.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  setPanelContent(makePlaceholder(tr("Zelto")));
  // Lets eventFilter see when the panel loses activation.
  panel_->installEventFilter(this);

  connect(&bridge_, &AppModelQt::flushed, this, &TrayController::refreshMenu);
  connect(&bridge_, &AppModelQt::activeCountChanged, this, &TrayController::update);
  connect(&bridge_, &AppModelQt::totalBytesPerSecondChanged, this, &TrayController::update);
  connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
    if (key.toStdString() == AppSettings::showMenuBar) update();
  });
  // Without a host update never makes an icon.
  if (host_) connect(host_, &TrayHost::changed, this, &TrayController::update);
  // The signals report later changes only, so the first state is set by hand.
  refreshMenu();
  update();
}

TrayController::~TrayController() {
  // The panel has no parent widget to delete it.
  delete panel_;
}

QString TrayController::tooltip(int64_t activeCount, double bytesPerSecond) {
  // With no active download the rate is left out.
  if (activeCount < 1) return tr("Zelto");
  return tr("Zelto, %1").arg(QString::fromStdString(ByteFormat::rate(bytesPerSecond)));
}

QString TrayController::currentTooltip() const {
  return tooltip(bridge_.activeCount(), bridge_.totalBytesPerSecond());
}

void TrayController::setPanelContent(QWidget* content) {
  ViewLabels::replaceContent(panel_->layout(), content);
}

void TrayController::update() {
  // Qt is asked about trays only once the host is known to be there (see TrayHost).
  bool want = defaults_.boolValue(AppSettings::showMenuBar) && host_ && host_->present();
  if (want && !icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon(":/zelto.svg"));
    // The icon does not take ownership of the menu, so the same menu serves the next icon.
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              // Trigger is the plain click; a request for the context menu is left to the menu set
              // above.
              if (reason == QSystemTrayIcon::Trigger) togglePanel();
            });
    icon_->show();
  } else if (!want && icon_) {
    // An open panel goes with the icon, since there would be nothing left to click to close it.
    icon_.reset();
    panel_->hide();
  }
  if (icon_) icon_->setToolTip(currentTooltip());
}

void TrayController::refreshMenu() {
  AppModel& m = bridge_.model();
  bool terminating = m.isTerminating();
  bool pause = m.canPause();
  // When neither action is possible, the entry reads "Resume All" and is disabled.
  pauseOrResume_->setText(pause ? tr("Pause All") : tr("Resume All"));
  pauseOrResume_->setEnabled(!terminating && (pause || m.canResume()));
  open_->setEnabled(!terminating);
  quit_->setEnabled(!terminating);
  panel_->setEnabled(!terminating);
}

void TrayController::togglePanel() {
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  panel_->adjustSize();
  QSize size = panel_->sizeHint().expandedTo(panel_->minimumSizeHint());
  // Some trays do not report where the icon is; the rectangle is then invalid and the pointer's
  // position is used instead.
  QRect anchor = icon_ ? icon_->geometry() : QRect();
  QPoint at = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : at);
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect avail = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
  if (anchor.isValid()) {
    // Under the icon, or above it when the tray sits at the bottom.
    at = QPoint(anchor.center().x() - size.width() / 2, anchor.bottom() + 1);
    // For an icon from y 1056 to 1079, a panel 400 high and a usable area ending at 1055, the
    // place below would be 1080 to 1480, so the panel moves up to 1056 - 400 - 1 = 655.
    if (at.y() + size.height() > avail.bottom()) at.setY(anchor.top() - size.height() - 1);
  }
  // Keeps the panel on the screen: with a usable area from 0 to 1919 and a width of 300, x is at
  // most 1619. The inner max keeps the upper bound from falling below the lower one when the panel
  // is larger than the area, which std::clamp does not allow.
  at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - size.width())));
  at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - size.height())));
  panel_->move(at);
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
  // A click elsewhere deactivates the panel and so closes it. The event is still passed on as
  // usual.
  if (watched == panel_ && event->type() == QEvent::WindowDeactivate) panel_->hide();
  return QObject::eventFilter(watched, event);
}

}  // namespace zelto
