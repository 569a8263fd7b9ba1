/*
 * Constructs a new runner per call and keeps no reference to it, so the returned shared_ptr owns
 * it; torrent runners also receive paths_.
 */
#include "manager/ProductionRunnerFactory.hpp"

#include "engine/Downloader.hpp"
#include "manager/TorrentDownloader.hpp"

namespace zelto {

std::shared_ptr<HttpRunner> ProductionRunnerFactory::makeHttp(const DownloadOptions& options) {
  return std::make_shared<Downloader>(options);
}

std::shared_ptr<TorrentRunner> ProductionRunnerFactory::makeTorrent(const TorrentOptions& options) {
  return std::make_shared<TorrentDownloader>(options, paths_);
}

}  // namespace zelto
