// One HTTP(S) download from the first probe to the finished file in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Url.hpp"
#include "engine/HTTPProbe.hpp"
#include "engine/HttpRunner.hpp"
#include "engine/ResumeStore.hpp"
#include "engine/TransferTypes.hpp"
#include "platform/CancelToken.hpp"

namespace zelto {

class FileSink;
class SegmentedDownload;
struct SegmentedConfig;
struct SegmentedOutcome;

// Created per start of an HTTP download; download() runs on the caller's thread and blocks
// until the file is in place or the download failed; cancel() may come from any thread.
class Downloader final : public HttpRunner {
 public:
  explicit Downloader(DownloadOptions options);
  ~Downloader() override;
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  const DownloadOptions& options() const { return options_; }

  // `to` is a folder (existing, or written with a trailing "/") or the file itself. Throws
  // TransferError; every stop on request ends as DownloadError::cancelled. A file that an
  // earlier run moved into place without removing its claim is the result at once, without
  // onStart (and, when `to` names it, without asking the server).
  DownloadResult download(const Url& url, const std::vector<Url>& mirrors,
                          const std::filesystem::path& to, OnStart onStart = {},
                          OnProgress progress = {}) override;
  // Stops whichever step runs (probe, mirror check, transfer, checksum); never waits.
  void cancel() override;

  // Where the download resolves `to` for these remote facts: a free name, or an earlier
  // attempt of this same download that may be resumed.
  static std::filesystem::path resolveDestination(const std::filesystem::path& to,
                                                  const RemoteInfo& info);
  // The first "stem (n).ext" beside `path` that no file, part file or running download holds.
  static std::filesystem::path uniqueURL(const std::filesystem::path& path);
  static std::optional<int64_t> fileSize(const std::filesystem::path& path);

 private:
  struct Files;
  struct Reservation;
  struct Verified;

  struct Discovery;

  // The steps of download(), in order; finishedEarlier before discover when `to` names the
  // file, else after it.
  std::optional<DownloadResult> finishedEarlier(
      const Files& files, const Url& url, std::chrono::steady_clock::time_point started) const;
  Discovery discover(const Url& url, const std::vector<Url>& mirrors, const DownloadOptions& opts,
                     const HTTPProbe::Session& session) const;
  Reservation reserve(const std::filesystem::path& dest, const RemoteInfo& info,
                      const std::string& recordURL, const HTTPProbe::Session& session,
                      const DownloadOptions& opts) const;
  static bool sameBytesOnDisk(const std::vector<ResumeRecord::Seg>& segments, const FileSink& sink,
                              const Url& url, const HTTPProbe::Session& session,
                              const DownloadOptions& opts);
  static SegmentedConfig configFor(const Discovery& d, const Url& url, const DownloadOptions& opts,
                                   const Reservation& held, const HTTPProbe::Session& session);
  SegmentedOutcome transfer(SegmentedConfig& cfg, const Reservation& held,
                            const OnProgress& progress,
                            const std::function<SegmentedConfig()>& again);
  SegmentedOutcome runEngine(const SegmentedConfig& cfg, std::shared_ptr<FileSink> sink,
                             const OnProgress& progress);
  Verified verify(const SegmentedConfig& cfg, const Files& files,
                  const SegmentedOutcome& outcome) const;
  static std::filesystem::path place(const Files& files);

  const DownloadOptions options_;
  const std::shared_ptr<CancelToken> token_ = CancelToken::make();
  std::mutex lock_;  // guards engine_ and cancelled_; never held while calling out
  std::shared_ptr<SegmentedDownload> engine_;
  bool cancelled_ = false;
};

}  // namespace zelto
