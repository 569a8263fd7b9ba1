/*
 * Compares each mirror with the primary in two rounds: the primary's fingerprint is taken first,
 * then one FetchGroup probes the distinct mirrors, and each fitting probe starts a chain of
 * samples from its own callback. The callbacks write into a map of results that outlives
 * group.run(); the verdicts are read after that, in the caller's order.
 */
#include "engine/MirrorCheck.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/Log.hpp"
#include "engine/HTTPProbe.hpp"
#include "platform/HttpFetch.hpp"

namespace zelto {

namespace MirrorCheck {

namespace {

// Filled in stages: no info means the probe failed or did not fit, info without print means a
// sample failed on the way.
struct Result {
  std::optional<RemoteInfo> info;
  std::string sampled;  // the windows so far
  std::optional<std::string> print;
};

}  // namespace

std::vector<Accepted> run(const RemoteInfo& primary, const std::vector<Url>& mirrors,
                          const DownloadOptions& options,
                          const std::shared_ptr<CancelToken>& cancel,
                          const std::shared_ptr<http::Connections>& connections) {
  if (!primary.acceptsRanges || !primary.totalSize || *primary.totalSize < 1 || mirrors.empty()) {
    return {};
  }
  const int64_t total = *primary.totalSize;
  const HTTPProbe::Session session{cancel, primary.originalURL, connections};
  auto cancelled = [&] { return cancel && cancel->isCancelled(); };

  std::optional<std::string> primaryPrint;
  try {
    primaryPrint = HTTPProbe::fingerprint(primary.finalURL, total, session, options);
  } catch (const TransferError& e) {
    // Any other failure leaves primaryPrint empty, and the comparison at the end then accepts no
    // mirror.
    if (e.isCancelled()) throw;
  }

  // A mirror listed twice is judged on one result. Errors of single probes and samples are not
  // reported; the result says enough.
  std::map<Url, Result> results;
  for (auto& m : mirrors) results.emplace(m, Result{});
  const std::vector<HTTPProbe::Window> windows = HTTPProbe::sampleRanges(total);
  http::FetchGroup group(cancel, connections);
  // One window after another on the mirror's own connection.
  std::function<void(Result&, size_t)> sample = [&](Result& r, size_t i) {
    // Reached after the last window: with three windows the calls run with i = 0, 1, 2 and then 3,
    // which stores the print.
    if (i == windows.size()) {
      r.print = std::move(r.sampled);
      return;
    }
    const HTTPProbe::Window& w = windows[i];
    try {
      // i is captured by value because a reply can arrive after this call has returned.
      group.add(HTTPProbe::sampleRequest(r.info->finalURL, w, session, options),
                HTTPProbe::sampleOptions(w), [&, i](http::FetchGroup::Outcome o) {
                  // Ends the chain without a print, so the mirror is not accepted.
                  if (o.error) return;
                  try {
                    r.sampled += HTTPProbe::sampleBytes(windows[i], *o.result);
                  } catch (const TransferError&) {
                    return;
                  }
                  sample(r, i + 1);
                });
    } catch (const TransferError&) {
    }
  };
  for (auto& [mirror, result] : results) {
    try {
      group.add(HTTPProbe::probeRequest(mirror, session, options), HTTPProbe::probeOptions(),
                [&](http::FetchGroup::Outcome o) {
                  if (o.error) return;
                  try {
                    RemoteInfo info = HTTPProbe::probeInfo(mirror, *o.result);
                    // An unknown size is an empty optional, which is unequal to total, so it is
                    // turned away here too.
                    if (!info.acceptsRanges || info.totalSize != total) return;
                    result.info = std::move(info);
                  } catch (const TransferError&) {
                    return;
                  }
                  sample(result, 0);
                });
    } catch (const TransferError&) {
    }
  }
  group.run();
  // The callbacks drop their errors, so a cancelled run would otherwise look like a set of failed
  // mirrors.
  if (cancelled()) throw TransferError(DownloadError::cancelled());

  std::vector<Accepted> accepted;
  for (auto& mirror : mirrors) {
    const Result& r = results.at(mirror);
    if (r.info && r.print && primaryPrint && *r.print == *primaryPrint) {
      accepted.push_back({r.info->finalURL, mirror, {r.info->etag, r.info->lastModified}});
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
