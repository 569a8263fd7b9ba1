#include "views/MainToolbar.hpp"

#include <QAction>
#include <QLabel>
#include <QToolBar>

#include "base/ByteFormat.hpp"
#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "bridge/Shortcuts.hpp"
#include "components/Icons.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {

namespace {

QString keyName(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace

MainToolbar::MainToolbar(AppModelQt& bridge, RefreshPulse& pulse, QToolBar* bar, QAction* before)
    : QObject(bar), bridge_(bridge), defaults_(bridge.model().ports().defaults) {
  const QColor ink = Theme::color(ColorRole::primary, bar->palette());
  // No shortcuts here: a sequence on two actions fires neither.
  auto make = [&](const QString& text, const char* symbol, const QString& help, auto slot) {
    auto* a = new QAction(Icons::icon(QString::fromLatin1(symbol), ink), text, bar);
    a->setProperty(Icons::symbolProperty, QString::fromLatin1(symbol));
    a->setToolTip(help);
    connect(a, &QAction::triggered, this, slot);
    bar->insertAction(before, a);
    return a;
  };
  addLinks_ = make(tr("Add Links"), "plus", withShortcut(tr("Add Links"), Command::addLinks),
                   [this] { bridge_.model().showGrabber(); });
  openTorrent_ = make(tr("Open Torrent File"), "doc.badge.arrow.up",
                      withShortcut(tr("Open Torrent File"), Command::openTorrentFile),
                      [this] { bridge_.model().chooseTorrentFiles(std::nullopt, [] {}); });
  // The slots test their own condition again: a click may land before the next flush.
  resumeAll_ =
      make(tr("Resume All"), "play", withShortcut(tr("Resume All"), Command::resumeAll), [this] {
        AppModel& m = bridge_.model();
        if (!m.isTerminating() && m.canResume()) m.resumeAll();
      });
  pauseAll_ =
      make(tr("Pause All"), "pause", withShortcut(tr("Pause All"), Command::pauseAll), [this] {
        AppModel& m = bridge_.model();
        if (!m.isTerminating() && m.canPause()) m.manager().pauseAll();
      });
  clearCompleted_ = make(tr("Clear Completed"), "checkmark.circle",
                         withShortcut(tr("Clear Completed"), Command::clearCompleted), [this] {
                           AppModel& m = bridge_.model();
                           if (!m.isTerminating() && m.hasCompleted()) m.manager().clearCompleted();
                         });

  speed_ = new QLabel(bar);
  speed_->setObjectName(QStringLiteral("totalSpeed"));
  speed_->setTextFormat(Qt::PlainText);
  speed_->setFont(Theme::font(FontRole::caption));
  speed_->setMinimumWidth(speedMinimumWidth);
  speed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  speed_->setContentsMargins(6, 0, 6, 0);
  QPalette sp = speed_->palette();
  sp.setColor(QPalette::WindowText, Theme::color(ColorRole::secondary, sp));
  speed_->setPalette(sp);
  bar->insertWidget(before, speed_);

  inspector_ = make(QString(), "sidebar.right", QString(), [this] {
    defaults_.setBool(AppSettings::showInspector, !defaults_.boolValue(AppSettings::showInspector));
  });

  connect(&bridge_, &AppModelQt::canPauseChanged, this, &MainToolbar::updateEnablement);
  connect(&bridge_, &AppModelQt::canResumeChanged, this, &MainToolbar::updateEnablement);
  connect(&bridge_, &AppModelQt::hasCompletedChanged, this, &MainToolbar::updateEnablement);
  connect(&pulse, &RefreshPulse::refresh, this, [this](const ChangeSet& c) {
    if (c.totalsChanged || c.listChanged) updateSpeed();
  });
  connect(&bridge_, &AppModelQt::flushed, this, [this](const ChangeSet& c) {
    if (c.listChanged) updateSpeed();
  });
  connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
    if (key == keyName(AppSettings::showInspector)) updateInspector();
  });
  updateEnablement();
  updateSpeed();
  updateInspector();
}

void MainToolbar::updateEnablement() {
  const AppModel& m = bridge_.model();
  resumeAll_->setEnabled(m.canResume());
  pauseAll_->setEnabled(m.canPause());
  clearCompleted_->setEnabled(m.hasCompleted());
}

void MainToolbar::updateSpeed() {
  const QString text =
      QString::fromStdString(ByteFormat::rate(bridge_.model().manager().totalBytesPerSecond()));
  if (text == speed_->text()) return;
  speed_->setText(text);
  speed_->setAccessibleName(tr("Total speed, %1").arg(text));
}

void MainToolbar::updateInspector() {
  const QString word = defaults_.boolValue(AppSettings::showInspector) ? tr("Hide") : tr("Show");
  inspector_->setText(tr("%1 Inspector").arg(word));
  inspector_->setToolTip(withShortcut(tr("%1 Inspector").arg(word), Command::toggleInspector));
}

}  // namespace zelto
