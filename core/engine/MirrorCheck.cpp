#include "engine/MirrorCheck.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/Log.hpp"
#include "engine/HTTPProbe.hpp"
#include "platform/HttpFetch.hpp"

namespace zelto {

namespace MirrorCheck {

namespace {

// Stands in for the shared session's limit of 8 connections per host.
class HostGate {
 public:
  void enter(const std::string& host) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return inUse_[host] < 8; });
    ++inUse_[host];
  }
  void leave(const std::string& host) {
    {
      std::lock_guard lock(mutex_);
      --inUse_[host];
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> inUse_;
};

struct Result {
  std::optional<RemoteInfo> info;
  std::optional<std::string> print;
};

}  // namespace

std::vector<Accepted> run(const RemoteInfo& primary, const std::vector<Url>& mirrors,
                          const DownloadOptions& options,
                          const std::shared_ptr<CancelToken>& cancel) {
  if (!primary.acceptsRanges || !primary.totalSize || *primary.totalSize < 1 || mirrors.empty()) {
    return {};
  }
  const int64_t total = *primary.totalSize;
  const HTTPProbe::Session session{cancel, primary.originalURL};
  auto cancelled = [&] { return cancel && cancel->isCancelled(); };

  std::optional<std::string> primaryPrint;
  try {
    primaryPrint = HTTPProbe::fingerprint(primary.finalURL, total, session, options);
  } catch (const TransferError& e) {
    if (e.isCancelled()) throw;
  }

  // A mirror listed twice is judged on one result.
  std::map<Url, Result> results;
  for (auto& m : mirrors) results.emplace(m, Result{});
  HostGate gate;
  std::vector<std::thread> children;
  children.reserve(results.size());
  auto judge = [&](const Url& mirror, Result& result) {
    std::string host = mirror.host();
    gate.enter(host);
    try {
      RemoteInfo info = HTTPProbe::probe(mirror, session, options);
      if (info.acceptsRanges && info.totalSize == total) {
        result.info = info;
        result.print = HTTPProbe::fingerprint(info.finalURL, total, session, options);
      }
    } catch (...) {
      // Errors of single probes and samples are not reported; the result says enough.
    }
    gate.leave(host);
  };
  for (auto& [mirror, result] : results) {
    try {
      children.emplace_back(judge, std::cref(mirror), std::ref(result));
    } catch (const std::system_error&) {
      judge(mirror, result);  // no thread to spare: judge it here
    }
  }
  for (auto& t : children) t.join();
  if (cancelled()) throw TransferError(DownloadError::cancelled());

  std::vector<Accepted> accepted;
  for (auto& mirror : mirrors) {
    const Result& r = results.at(mirror);
    if (r.info && r.print && primaryPrint && *r.print == *primaryPrint) {
      accepted.push_back({r.info->finalURL, mirror, r.info->etag, r.info->lastModified});
    } else if (!r.info) {
      Log::warn([&] { return "mirror skipped, size or range support differs: " + mirror.text(); });
    } else {
      Log::warn([&] {
        return "mirror skipped, sampled bytes differ from the primary: " + mirror.text();
      });
    }
  }
  return accepted;
}

}  // namespace MirrorCheck
}  // namespace zelto
