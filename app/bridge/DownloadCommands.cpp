#include "bridge/DownloadCommands.hpp"

#include <QMenu>

#include "bridge/AppModelQt.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {

DownloadCommands::DownloadCommands(AppModelQt& bridge, UserDefaults& defaults, Hooks hooks,
                                   QObject* parent)
    : QObject(parent), bridge_(bridge), defaults_(defaults), hooks_(std::move(hooks)) {
  AppModel& m = bridge_.model();
  auto notTerminating = [&m] { return !m.isTerminating(); };
  auto always = [] { return true; };

  make(Command::addLinks, "Add Links...", notTerminating, [this, &m] {
    hooks_.openMainWindow();
    m.showGrabber();
  });
  make(Command::openTorrentFile, "Open Torrent File...", notTerminating, [this, &m] {
    hooks_.openMainWindow();
    m.chooseTorrentFiles(std::nullopt, {});
  });
  make(Command::settings, "Settings...", always, [this] { hooks_.openSettings(); });
  make(Command::quit, "Quit", always, [this] { hooks_.requestQuit(); });

  make(Command::toggleSidebar, "Hide Sidebar", always, [this] {
    sidebarVisible_ = !sidebarVisible_;
    if (hooks_.setSidebarVisible) hooks_.setSidebarVisible(sidebarVisible_);
    refresh();
  });
  make(Command::toggleInspector, "Show Inspector", always, [this] {
    defaults_.setBool(AppSettings::showInspector, !defaults_.boolValue(AppSettings::showInspector));
  });

  make(
      Command::pauseAll, "Pause All", [&m] { return m.canPause() && !m.isTerminating(); },
      [&m] { m.manager().pauseAll(); });
  make(
      Command::resumeAll, "Resume All", [&m] { return m.canResume() && !m.isTerminating(); },
      [&m] { m.resumeAll(); });
  make(
      Command::clearCompleted, "Clear Completed",
      [&m] { return m.hasCompleted() && !m.isTerminating(); },
      [&m] { m.manager().clearCompleted(); });
  make(
      Command::reveal, "Reveal in File Manager", [&m] { return !m.selection().empty(); },
      [&m] { m.reveal(m.selectedItems()); });
  make(
      Command::remove, "Remove...", [&m] { return !m.selection().empty() && !m.isTerminating(); },
      [&m] { m.requestRemoval(m.selection(), false); });

  connect(&bridge_, &AppModelQt::flushed, this, &DownloadCommands::refresh);
  connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
    if (key == QString::fromUtf8(AppSettings::showInspector.data(),
                                 static_cast<qsizetype>(AppSettings::showInspector.size()))) {
      refresh();
    }
  });
  refresh();
}

QAction* DownloadCommands::make(Command command, const QString& title,
                                std::function<bool()> enabled, std::function<void()> run) {
  auto* a = new QAction(title, this);
  a->setShortcuts(shortcuts(command));
  connect(a, &QAction::triggered, this, [enabled, run] {
    if (enabled()) run();
  });
  actions_[command] = a;
  enabled_[command] = std::move(enabled);
  return a;
}

void DownloadCommands::install(QMenuBar* bar) {
  QMenu* file = bar->addMenu("File");
  file->addAction(action(Command::addLinks));
  file->addAction(action(Command::openTorrentFile));
  file->addSeparator();
  file->addAction(action(Command::settings));
  file->addSeparator();
  file->addAction(action(Command::quit));

  QMenu* view = bar->addMenu("View");
  view->addAction(action(Command::toggleSidebar));
  view->addAction(action(Command::toggleInspector));

  QMenu* downloads = bar->addMenu("Downloads");
  downloads->addAction(action(Command::pauseAll));
  downloads->addAction(action(Command::resumeAll));
  downloads->addAction(action(Command::clearCompleted));
  downloads->addSeparator();
  downloads->addAction(action(Command::reveal));
  downloads->addAction(action(Command::remove));
}

void DownloadCommands::refresh() {
  for (auto& [command, enabled] : enabled_) actions_[command]->setEnabled(enabled());
  actions_[Command::toggleSidebar]->setText(sidebarVisible_ ? "Hide Sidebar" : "Show Sidebar");
  actions_[Command::toggleInspector]->setText(
      defaults_.boolValue(AppSettings::showInspector) ? "Hide Inspector" : "Show Inspector");
}

}  // namespace zelto
