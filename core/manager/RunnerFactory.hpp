// How the manager gets the object that runs one transfer. Production plugs in the HTTP
// downloader and the torrent bridge; tests plug in scripted runners.
//
// Contract for every runner:
// - download() blocks on the manager's runner thread until the transfer ends; it returns the
//   result or throws (TransferError; every stop on request as DownloadError::cancelled).
// - It calls onStart at most once and onProgress any number of times, on that same thread or
//   on threads of its own, and makes its last call to either before download() returns.
// - cancel() may come from any thread, any number of times, before, during or after
//   download(); it never waits for the transfer to stop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Url.hpp"
#include "engine/HttpRunner.hpp"
#include "engine/TransferTypes.hpp"
#include "manager/TorrentOptions.hpp"

namespace zelto {

class TorrentRunner {
 public:
  // The torrent's name, once the helper has reported a size.
  using OnStart = std::function<void(const std::string&)>;
  using OnProgress = std::function<void(const DownloadProgress&)>;

  virtual ~TorrentRunner() = default;
  // ownName: the top-level name an earlier transfer of this download wrote in the folder, to be
  // continued; "" when there was none, and the transfer picks a name that takes nothing there.
  // resumeFile: this download's own file for what its transfers keep between them (the
  // metadata, what is done); empty for none.
  virtual DownloadResult download(const Url& source, const std::filesystem::path& folder,
                                  const std::string& ownName,
                                  const std::filesystem::path& resumeFile, OnStart onStart,
                                  OnProgress onProgress) = 0;
  virtual void cancel() = 0;
};

class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  // Called on the main thread at each start; must not block.
  virtual std::shared_ptr<HttpRunner> makeHttp(const DownloadOptions& options) = 0;
  virtual std::shared_ptr<TorrentRunner> makeTorrent(const TorrentOptions& options) = 0;
};

}  // namespace zelto
