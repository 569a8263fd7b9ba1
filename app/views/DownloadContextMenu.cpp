#include "views/DownloadContextMenu.hpp"

#include <QMenu>

#include "components/Icons.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"

namespace zelto {

namespace {

using Items = AppModel::Items;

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

template <class Pred>
Items only(const Items& items, Pred p) {
  Items out;
  for (const auto& i : items) {
    if (p(*i)) out.push_back(i);
  }
  return out;
}

bool isStatus(const DownloadItem& i, std::initializer_list<DownloadStatus> s) {
  return std::find(s.begin(), s.end(), i.status()) != s.end();
}

}  // namespace

QMenu* buildDownloadContextMenu(AppModel& model, const std::set<Uuid>& ids, QWidget* parent) {
  const Items items = resolve(model, ids);
  if (items.empty()) return nullptr;
  const bool removing = std::any_of(ids.begin(), ids.end(),
                                    [&](const Uuid& id) { return model.deleting().count(id); });
  auto* menu = new QMenu(parent);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QColor iconColour = Theme::color(ColorRole::primary);
  auto add = [&](const QString& text, const char* symbol, bool enabled, auto action) {
    QAction* a = menu->addAction(text);
    if (symbol) {
      a->setIcon(Icons::icon(QString::fromLatin1(symbol), iconColour));
      a->setProperty(Icons::symbolProperty, QString::fromLatin1(symbol));
    }
    a->setEnabled(enabled);
    AppModel* m = &model;
    QObject::connect(a, &QAction::triggered, menu,
                     [m, ids, action] { action(*m, resolve(*m, ids)); });
    return a;
  };
  auto pausedOrQueued = [](const DownloadItem& i) {
    return isStatus(i, {DownloadStatus::paused, DownloadStatus::queued});
  };
  auto failed = [](const DownloadItem& i) { return i.status() == DownloadStatus::failed; };
  auto openable = [](const DownloadItem& i) {
    return i.status() == DownloadStatus::completed && i.destination().has_value();
  };
  auto hasDestination = [](const DownloadItem& i) { return i.destination().has_value(); };

  add(QObject::tr("Resume"), "play", any(items, pausedOrQueued) && !removing,
      [=](AppModel& m, const Items& now) { m.resume(only(now, pausedOrQueued)); });
  add(QObject::tr("Pause"), "pause",
      any(items,
          [](const DownloadItem& i) {
            return i.isActive() || i.status() == DownloadStatus::queued;
          }),
      [](AppModel& m, const Items& now) {
        for (const auto& i : now) m.manager().pause(*i);
      });
  add(QObject::tr("Retry"), "arrow.clockwise", any(items, failed) && !removing,
      [=](AppModel& m, const Items& now) { m.resume(only(now, failed)); });
  menu->addSeparator();
  add(QObject::tr("Reveal in File Manager"), "folder", true,
      [](AppModel& m, const Items& now) { m.reveal(now); });
  add(QObject::tr("Open"), "arrow.up.forward.square", any(items, openable),
      [=](AppModel& m, const Items& now) {
        for (const auto& i : only(now, openable)) m.open(*i);
      });
  menu->addSeparator();
  add(QObject::tr("Copy Link"), nullptr, true, [](AppModel& m, const Items& now) {
    std::vector<std::string> texts;
    for (const auto& i : now) texts.push_back(i->url().text());
    m.copy(texts);
  });
  add(QObject::tr("Copy File Path"), nullptr, any(items, hasDestination),
      [=](AppModel& m, const Items& now) {
        std::vector<std::string> texts;
        for (const auto& i : now) {
          if (auto path = i->destination() ? i->destination()->filePath() : std::nullopt) {
            texts.push_back(path->string());
          }
        }
        if (!texts.empty()) m.copy(texts);
      });
  menu->addSeparator();
  // The removal entries pass the ids on unchanged.
  QAction* remove = menu->addAction(QObject::tr("Remove"));
  QObject::connect(remove, &QAction::triggered, menu,
                   [m = &model, ids] { m->requestRemoval(ids, false); });
  QAction* removeFiles = menu->addAction(QObject::tr("Remove and Delete Files..."));
  removeFiles->setProperty("destructive", true);
  QObject::connect(removeFiles, &QAction::triggered, menu,
                   [m = &model, ids] { m->requestRemoval(ids, true); });
  return menu;
}

}  // namespace zelto
