// Every HTTP request of the engine starts here: the request builder, the probe and the
// sampled bytes of the mirror check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.hpp"
#include "engine/TransferError.hpp"
#include "engine/TransferTypes.hpp"
#include "platform/CancelToken.hpp"
#include "platform/Http.hpp"
#include "platform/HttpFetch.hpp"
#include "platform/MultiLoop.hpp"

namespace zelto::HTTPProbe {

// --- Requests, probe and Content-Range -----------------------------------------------------

// The item's headers without those that are not HTTP tokens or whose values hold CR, LF or
// NUL; one warn line names each dropped header (never its value). The downloader calls it once
// per download, so that the builder finds nothing left to drop.
std::map<std::string, std::string> checkedHeaders(
    const std::map<std::string, std::string>& headers);

// The one builder of requests: the item's headers, then "User-Agent" from the options unless
// the item has one, then "Accept-Encoding: identity". "Cookie" and "Authorization" go only to
// the scheme and host of `downloadURL` (the download's URL as given). Callers add "Range".
// Throws DownloadError::notHTTP for a URL that is not http or https.
http::Request request(const Url& url, const DownloadOptions& options, const Url& downloadURL);
// `url` is the download's URL as given.
http::Request request(const Url& url, const DownloadOptions& options);

// What the probe, the mirror probes and the sample fetches of one download share.
struct Session {
  // Stops every fetch of the download at once; may be null.
  std::shared_ptr<CancelToken> cancel;
  // The download's URL as given; empty: the requested URL itself.
  Url downloadURL;
  // The download's connection cache; none: each fetch opens its own.
  std::shared_ptr<http::Connections> connections;
};

// One ranged request ("bytes=0-0") whose body is abandoned at the head. Throws
// DownloadError::notHTTP, DownloadError::badStatus, DownloadError::cancelled, or the network
// error unchanged. The validators of the result are the strong ones only (engine/Validators).
RemoteInfo probe(const Url& url, const Session& session, const DownloadOptions& options);
// The two halves of probe(), for fetches run side by side (the mirror check): the request and
// its options, and the RemoteInfo of the reply (throwing what probe() throws).
http::Request probeRequest(const Url& url, const Session& session, const DownloadOptions& options);
http::FetchOptions probeOptions();
RemoteInfo probeInfo(const Url& url, const http::FetchResult& reply);
// A network failure of a fetch as the probe layer throws it: a cancel as DownloadError.
[[noreturn]] void rethrowFetchError(std::exception_ptr error);

std::optional<int64_t> contentRangeTotal(std::string_view header);
std::optional<int64_t> contentRangeStart(std::string_view header);

// --- Sampled bytes of the mirror check -----------------------------------------------------

struct Window {
  int64_t first;
  int64_t last;  // inclusive
  bool operator==(const Window&) const = default;
};
std::vector<Window> sampleRanges(int64_t total);
// The windows to compare of bytes already on disk (the ranges `written`, in any order): the
// windows of sampleRanges laid over the written bytes as if they were one file, cut where they
// cross from one range into the next.
std::vector<Window> sampleWrittenRanges(std::vector<Window> written);
// The bytes of every window, in order. Throws DownloadError::badStatus with the reply's status
// unless each reply is a 206 starting at its window with exactly its length.
std::string fingerprint(const Url& url, int64_t total, const Session& session,
                        const DownloadOptions& options);
std::string fingerprint(const Url& url, const std::vector<Window>& windows, const Session& session,
                        const DownloadOptions& options);
// One window's request and options, and its bytes from the reply (throwing as fingerprint()).
http::Request sampleRequest(const Url& url, const Window& window, const Session& session,
                            const DownloadOptions& options);
http::FetchOptions sampleOptions(const Window& window);
std::string sampleBytes(const Window& window, const http::FetchResult& reply);

}  // namespace zelto::HTTPProbe
