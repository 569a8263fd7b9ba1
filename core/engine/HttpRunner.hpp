// The interface through which the manager runs one HTTP transfer; the engine's Downloader
// implements it. The contract of every runner is written in manager/RunnerFactory.hpp.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "base/Url.hpp"
#include "engine/TransferTypes.hpp"

namespace zelto {

class HttpRunner {
 public:
  // The reserved destination and the probe's facts, once the part file is claimed.
  using OnStart = std::function<void(const std::filesystem::path&, const RemoteInfo&)>;
  using OnProgress = std::function<void(const DownloadProgress&)>;

  virtual ~HttpRunner() = default;
  // target: the folder (with a trailing "/") for a first start, else the file chosen before.
  virtual DownloadResult download(const Url& url, const std::vector<Url>& mirrors,
                                  const std::filesystem::path& target, OnStart onStart,
                                  OnProgress onProgress) = 0;
  virtual void cancel() = 0;
};

}  // namespace zelto
