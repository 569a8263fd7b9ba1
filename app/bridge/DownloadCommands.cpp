/*
 * Builds the actions of the menu bar and the context menu and keeps their enabled states and
 * titles current. Window-wide commands go through make(), which pairs each with a rule that
 * refresh() evaluates after every bridge flush and that is tested again on trigger. Context menu
 * commands come from a table of entries: aimAt() has to set the targets and enabled states before
 * the menu is shown, and a chosen action resolves those ids against the list anew. The work itself
 * is left to the model, its manager, the user defaults or the hooks.
 */
#include "bridge/DownloadCommands.hpp"

#include <QMenu>

#include <algorithm>
#include <type_traits>

#include "bridge/AppModelQt.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {

namespace {

using Items = AppModel::Items;
// The header names the same list without including the model.
static_assert(std::is_same_v<Items, std::vector<std::shared_ptr<DownloadItem>>>);

// The listed downloads with these ids, in list order.
Items resolve(const AppModel& model, const std::set<Uuid>& ids) {
  Items out;
  for (const auto& item : model.manager().items()) {
    if (ids.count(item->id())) out.push_back(item);
  }
  return out;
}

template <class Pred>
bool any(const Items& items, Pred p) {
  return std::any_of(items.begin(), items.end(), [&](const auto& i) { return p(*i); });
}

// Keeps list order and shares ownership with the input, so the items stay alive while a command
// acts on them.
template <class Pred>
Items only(const Items& items, Pred p) {
  Items out;
  for (const auto& i : items) {
    if (p(*i)) out.push_back(i);
  }
  return out;
}

// Serves both as the enabled rule of Resume and as its filter, so a mixed selection resumes only
// the matching downloads.
bool pausedOrQueued(const DownloadItem& i) {
  return i.status() == DownloadStatus::paused || i.status() == DownloadStatus::queued;
}
bool failed(const DownloadItem& i) {
  return i.status() == DownloadStatus::failed;
}
bool openable(const DownloadItem& i) {
  return i.status() == DownloadStatus::completed && i.destination().has_value();
}

// Skips downloads without a destination or whose destination has no file path, so the result can
// be shorter than items, or empty.
std::vector<std::string> filePaths(const Items& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (auto path = i->destination() ? i->destination()->filePath() : std::nullopt) {
      out.push_back(path->string());
    }
  }
  return out;
}

QString keyName(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace

// A context menu command: its rule over the downloads the menu was opened for (and whether
// one of them is being removed), and what it does to those still listed when chosen.
struct DownloadCommands::ItemEntry {
  ItemCommand command;
  QString title;
  // removing is true when at least one of the ids is in the model's deleting set; some entries
  // ignore it.
  std::function<bool(const Items& items, bool removing)> enabled;
  // now holds the targets still listed, possibly none; ids is the set exactly as it was given to
  // aimAt().
  std::function<void(AppModel& model, const Items& now, const std::set<Uuid>& ids)> run;
};

DownloadCommands::DownloadCommands(AppModelQt& bridge, UserDefaults& defaults, Hooks hooks,
                                   QObject* parent)
    : QObject(parent), bridge_(bridge), defaults_(defaults), hooks_(std::move(hooks)) {
  // The rules and actions below capture the model by reference, so it must outlive them.
  AppModel& m = bridge_.model();
  auto notTerminating = [&m] { return !m.isTerminating(); };
  auto always = [] { return true; };
  auto call = [](const std::function<void()>& hook) {
    if (hook) hook();
  };

  make(Command::addLinks, notTerminating, [this, call, &m] {
    call(hooks_.openMainWindow);
    m.showGrabber();
  });
  make(Command::openTorrentFile, notTerminating, [this, call, &m] {
    call(hooks_.openMainWindow);
    m.chooseTorrentFiles(std::nullopt, {});
  });
  make(Command::settings, always, [this, call] { call(hooks_.openSettings); });
  make(Command::quit, always, [this, call] { call(hooks_.requestQuit); });
  // The sidebar state is kept here and no flush need follow a toggle, so refresh() is called
  // directly to swap the title.
  make(Command::toggleSidebar, always, [this] {
    sidebarVisible_ = !sidebarVisible_;
    if (hooks_.setSidebarVisible) hooks_.setSidebarVisible(sidebarVisible_);
    refresh();
  });
  // Only the default is written here; the title changes when UserDefaults::changed reports this
  // key, whoever wrote it.
  make(Command::toggleInspector, always, [this] {
    defaults_.setBool(AppSettings::showInspector, !defaults_.boolValue(AppSettings::showInspector));
  });
  make(
      Command::pauseAll, [&m] { return m.canPause() && !m.isTerminating(); },
      [&m] { m.manager().pauseAll(); });
  make(
      Command::resumeAll, [&m] { return m.canResume() && !m.isTerminating(); },
      [&m] { m.resumeAll(); });
  make(
      Command::clearCompleted, [&m] { return m.hasCompleted() && !m.isTerminating(); },
      [&m] { m.manager().clearCompleted(); });
  // Unlike the commands that change downloads, this one stays available while isTerminating()
  // holds.
  make(
      Command::reveal, [&m] { return !m.selection().empty(); },
      [&m] { m.reveal(m.selectedItems()); });
  make(
      Command::remove, [&m] { return !m.selection().empty() && !m.isTerminating(); },
      [&m] { m.requestRemoval(m.selection(), false); });

  auto anyActiveOrQueued = [](const Items& items, bool) {
    return any(items, [](const DownloadItem& i) {
      return i.isActive() || i.status() == DownloadStatus::queued;
    });
  };
  auto yes = [](const Items&, bool) { return true; };
  const ItemEntry entries[] = {
      {ItemCommand::resume, tr("Resume"),
       [](const Items& items, bool removing) { return any(items, pausedOrQueued) && !removing; },
       [](AppModel& m, const Items& now, const auto&) { m.resume(only(now, pausedOrQueued)); }},
      {ItemCommand::pause, tr("Pause"), anyActiveOrQueued,
       [](AppModel& m, const Items& now, const auto&) { m.manager().pause(now); }},
      {ItemCommand::retry, tr("Retry"),
       [](const Items& items, bool removing) { return any(items, failed) && !removing; },
       [](AppModel& m, const Items& now, const auto&) { m.resume(only(now, failed)); }},
      {ItemCommand::reveal, tr("Reveal in File Manager"), yes,
       [](AppModel& m, const Items& now, const auto&) { m.reveal(now); }},
      {ItemCommand::open, tr("Open"), [](const Items& items, bool) { return any(items, openable); },
       [](AppModel& m, const Items& now, const auto&) {
         for (const auto& i : only(now, openable)) m.open(*i);
       }},
      {ItemCommand::copyLink, tr("Copy Link"), yes,
       [](AppModel& m, const Items& now, const auto&) {
         std::vector<std::string> texts;
         for (const auto& i : now) texts.push_back(i->url().text());
         m.copy(texts);
       }},
      {ItemCommand::copyFilePath, tr("Copy File Path"),
       [](const Items& items, bool) {
         return any(items, [](const DownloadItem& i) { return i.destination().has_value(); });
       },
       [](AppModel& m, const Items& now, const auto&) {
         // copy is called only with at least one path, so a destination that gives no file path
         // leads to no call.
         if (auto texts = filePaths(now); !texts.empty()) m.copy(texts);
       }},
      // The removal entries pass the ids on unchanged.
      {ItemCommand::remove, tr("Remove"), yes,
       [](AppModel& m, const Items&, const std::set<Uuid>& ids) { m.requestRemoval(ids, false); }},
      {ItemCommand::removeAndDeleteFiles, tr("Remove and Delete Files..."), yes,
       [](AppModel& m, const Items&, const std::set<Uuid>& ids) { m.requestRemoval(ids, true); }},
  };
  // The entries live only as long as this constructor, so run and enabled are copied out of them.
  for (const ItemEntry& entry : entries) {
    auto* a = new QAction(entry.title, this);
    connect(a, &QAction::triggered, this, [this, run = entry.run] {
      // The ids are resolved at the moment of choosing. Resume, Retry and Open also filter again,
      // so a download whose status changed while the menu was open is passed over.
      run(bridge_.model(), resolve(bridge_.model(), targets_), targets_);
    });
    itemActions_[entry.command] = a;
    itemEnabled_[entry.command] = entry.enabled;
  }
  itemActions_[ItemCommand::removeAndDeleteFiles]->setProperty("destructive", true);

  connect(&bridge_, &AppModelQt::flushed, this, &DownloadCommands::refresh);
  connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
    if (key == keyName(AppSettings::showInspector)) refresh();
  });
  refresh();
}

// The lambda takes its own copy of the rule before the original is moved into enabled_. Text and
// tooltip are left to refresh(), which the constructor calls last.
void DownloadCommands::make(Command command, std::function<bool()> enabled,
                            std::function<void()> run) {
  auto* a = new QAction(this);
  a->setShortcuts(shortcuts(command));
  connect(a, &QAction::triggered, this, [enabled, run] {
    if (enabled()) run();
  });
  actions_[command] = a;
  enabled_[command] = std::move(enabled);
}

QString DownloadCommands::title(Command command) const {
  switch (command) {
    case Command::toggleInspector:
      return defaults_.boolValue(AppSettings::showInspector) ? tr("Hide Inspector")
                                                             : tr("Show Inspector");
    case Command::toggleSidebar:
      return sidebarVisible_ ? tr("Hide Sidebar") : tr("Show Sidebar");
    default:
      break;
  }
  // QT_TR_NOOP marks the literals for the translation tools while the table stays constexpr; tr()
  // looks the text up at each call.
  static constexpr std::pair<Command, const char*> titles[] = {
      {Command::addLinks, QT_TR_NOOP("Add Links...")},
      {Command::openTorrentFile, QT_TR_NOOP("Open Torrent File...")},
      {Command::settings, QT_TR_NOOP("Settings...")},
      {Command::quit, QT_TR_NOOP("Quit")},
      {Command::pauseAll, QT_TR_NOOP("Pause All")},
      {Command::resumeAll, QT_TR_NOOP("Resume All")},
      {Command::clearCompleted, QT_TR_NOOP("Clear Completed")},
      {Command::reveal, QT_TR_NOOP("Reveal in File Manager")},
      {Command::remove, QT_TR_NOOP("Remove...")},
  };
  for (auto [c, text] : titles) {
    if (c == command) return tr(text);
  }
  return {};
}

// The actions are shared, not copied: a state set by refresh() shows in every menu holding them,
// and they stay owned by this object.
void DownloadCommands::install(QMenuBar* bar) {
  QMenu* file = bar->addMenu(tr("File"));
  file->addAction(action(Command::addLinks));
  file->addAction(action(Command::openTorrentFile));
  file->addSeparator();
  file->addAction(action(Command::settings));
  file->addSeparator();
  file->addAction(action(Command::quit));

  QMenu* view = bar->addMenu(tr("View"));
  view->addAction(action(Command::toggleSidebar));
  view->addAction(action(Command::toggleInspector));

  QMenu* downloads = bar->addMenu(tr("Downloads"));
  downloads->addAction(action(Command::pauseAll));
  downloads->addAction(action(Command::resumeAll));
  downloads->addAction(action(Command::clearCompleted));
  downloads->addSeparator();
  downloads->addAction(action(Command::reveal));
  downloads->addAction(action(Command::remove));
}

void DownloadCommands::refresh() {
  for (auto& [command, a] : actions_) {
    a->setEnabled(enabled_.at(command)());
    const QString text = title(command);
    // A new action has no text yet, so its first pass sets both text and tooltip. The text must be
    // set first since iconText() derives from it: "Add Links..." gives "Add Links", and the
    // tooltip becomes "Add Links (Ctrl+N)".
    if (a->text() == text) continue;
    a->setText(text);
    // The help text of a toolbar button: the title without its dots, then the keys.
    a->setToolTip(withShortcut(a->iconText(), command));
  }
}

// When nothing is listed, the earlier targets and enabled states stay as they were, and false
// tells the caller so.
bool DownloadCommands::aimAt(const std::set<Uuid>& ids) {
  const AppModel& m = bridge_.model();
  const Items items = resolve(m, ids);
  if (items.empty()) return false;
  targets_ = ids;
  // Looks at all the ids, listed or not: one of them in deleting() is enough to disable Resume and
  // Retry for the whole set.
  const bool removing =
      std::any_of(ids.begin(), ids.end(), [&](const Uuid& id) { return m.deleting().count(id); });
  for (auto& [command, a] : itemActions_) a->setEnabled(itemEnabled_.at(command)(items, removing));
  return true;
}

}  // namespace zelto
