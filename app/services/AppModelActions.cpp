// Link intake and per-item actions.
#include "services/AppModel.hpp"

namespace zelto {

void AppModel::handleURL(const Url&) {}
bool AppModel::openTorrentFiles(const std::vector<Url>&, std::optional<Url>) { return false; }
void AppModel::chooseTorrentFiles(std::optional<Url>, std::function<void()>) {}
void AppModel::showGrabber(std::optional<std::string>) {}
void AppModel::showAdded(const Items&) {}
AppModel::ItemPtr AppModel::addLink(const Url&, std::optional<Url>) { return nullptr; }

void AppModel::toggle(const Items&) {}
void AppModel::resume(const Items&) {}
void AppModel::resumeAll() {}
void AppModel::primaryAction(const std::set<Uuid>&) {}
void AppModel::open(const DownloadItem&) {}
void AppModel::copy(const std::vector<std::string>&) {}
void AppModel::reveal(const Items&) {}

}  // namespace zelto
