// The runners of the real program: every HTTP(S) start gets its own Downloader, every torrent
// start the bridge to the torrent helper.
#pragma once

#include <memory>

#include "manager/RunnerFactory.hpp"
#include "platform/Paths.hpp"

namespace zelto {

class ProductionRunnerFactory final : public RunnerFactory {
 public:
  // `paths` gives the torrent bridge its helper search and its temporary folder.
  explicit ProductionRunnerFactory(Paths paths) : paths_(std::move(paths)) {}

  std::shared_ptr<HttpRunner> makeHttp(const DownloadOptions& options) override;
  std::shared_ptr<TorrentRunner> makeTorrent(const TorrentOptions& options) override;

 private:
  const Paths paths_;
};

}  // namespace zelto
