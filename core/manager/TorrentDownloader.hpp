// The bridge to the torrent helper zelto-torrent: one running torrent transfer, and the tests
// that tell a torrent source from an HTTP download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Url.hpp"
#include "engine/TransferTypes.hpp"
#include "manager/RunnerFactory.hpp"
#include "manager/TorrentHelperProtocol.hpp"
#include "manager/TorrentOptions.hpp"
#include "manager/TorrentSource.hpp"
#include "platform/CancelToken.hpp"
#include "platform/Paths.hpp"

namespace zelto {

class ChildProcess;

class TorrentDownloader : public TorrentRunner {
 public:
  // A line longer than this without a line feed is discarded up to the next one.
  static constexpr size_t maxLineLength = TorrentLineReader::maxLineLength;

  // `paths` gives the helper search its places and the remote ".torrent" its temporary folder.
  TorrentDownloader(TorrentOptions options, Paths paths);
  ~TorrentDownloader() override;
  TorrentDownloader(const TorrentDownloader&) = delete;
  TorrentDownloader& operator=(const TorrentDownloader&) = delete;

  const TorrentOptions& options() const { return options_; }

  static bool isTorrentSource(const Url& url) { return TorrentSource::isTorrentSource(url); }
  static std::string displayName(const Url& url) { return TorrentSource::displayName(url); }
  // The first executable helper among the places searched, in order.
  static std::optional<std::filesystem::path> helperPath(const Paths& paths);

  // Runs one transfer to its end; blocking, on the caller's thread, which also runs the
  // callbacks. Called once. Throws TransferError: DownloadError for the bridge's own failures
  // (DownloadError::cancelled after cancel()), platform errors unchanged.
  DownloadResult download(const Url& source, const std::filesystem::path& directory,
                          const std::string& ownName, const std::filesystem::path& resumeFile,
                          OnStart onStart, OnProgress progress) override;

  // From any thread, any number of times: stops the fetch of a remote ".torrent" and asks a
  // running helper to terminate; a helper not yet launched never is.
  void cancel() override;

 private:
  std::string sourceArgument(const Url& source, std::optional<std::filesystem::path>& tempFile);

  const TorrentOptions options_;
  const Paths paths_;
  const std::shared_ptr<CancelToken> cancelToken_ = CancelToken::make();

  std::mutex mutex_;  // guards process_ and cancelled_
  std::shared_ptr<ChildProcess> process_;
  bool cancelled_ = false;
};

}  // namespace zelto
