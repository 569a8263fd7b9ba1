// The functions of HTTPProbe that go to the network: the probe and the sampled bytes.
#include <charconv>
#include <string>
#include <string_view>

#include "engine/FileNaming.hpp"
#include "engine/HTTPProbe.hpp"
#include "engine/Validators.hpp"
#include "platform/HttpFetch.hpp"

namespace zelto::HTTPProbe {

namespace {

// Every cancellation leaves the probe layer as the download's own error.
[[noreturn]] void rethrowCancelled(const PlatformError& e) {
  // Other platform errors stay inside the TransferError, so callers can still tell a network
  // failure from a cancel.
  if (e.isCancelled()) throw TransferError(DownloadError::cancelled());
  throw TransferError(e);
}

// The a-b of "bytes a-b/T" lies within the T bytes (a range that does not read is let pass).
bool rangeFits(std::string_view contentRange, int64_t total) {
  std::optional<int64_t> first = contentRangeStart(contentRange);
  size_t dash = contentRange.find('-');
  size_t slash = contentRange.rfind('/');
  // The dash is the first and the slash the last in the text. With the dash behind the slash, the
  // unsigned length computed below would wrap around.
  if (!first || dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return true;
  }
  std::string_view lastText = contentRange.substr(dash + 1, slash - dash - 1);
  int64_t last = 0;
  auto [p, ec] = std::from_chars(lastText.data(), lastText.data() + lastText.size(), last);
  if (ec != std::errc() || p != lastText.data() + lastText.size()) return true;
  // For "bytes 0-0/0" last is 0 and total is 0, so the range does not fit; "bytes 0-0/1" does.
  return *first >= 0 && *first <= last && last < total;
}

}  // namespace

http::Request probeRequest(const Url& url, const Session& session, const DownloadOptions& options) {
  // Without a download URL in the session, the requested URL stands in for it, and its Cookie and
  // Authorization headers are sent.
  http::Request req =
      request(url, options, session.downloadURL.empty() ? url : session.downloadURL);
  req.set("Range", "bytes=0-0");
  return req;
}

http::FetchOptions probeOptions() {
  http::FetchOptions fo;
  // A server that ignores the range would answer with the whole file, so the fetch stops at the
  // head.
  fo.headOnly = true;
  return fo;
}

void rethrowFetchError(std::exception_ptr error) {
  try {
    // The pointer must not be null. Exceptions other than PlatformError pass through unchanged.
    std::rethrow_exception(error);
  } catch (const PlatformError& e) {
    rethrowCancelled(e);
  }
}

RemoteInfo probe(const Url& url, const Session& session, const DownloadOptions& options) {
  http::FetchResult reply;
  try {
    reply = http::fetch(probeRequest(url, session, options), probeOptions(), session.cancel,
                        session.connections);
  } catch (const PlatformError& e) {
    // This never returns, so reply is filled whenever probeInfo() runs.
    rethrowCancelled(e);
  }
  return probeInfo(url, reply);
}

RemoteInfo probeInfo(const Url& url, const http::FetchResult& reply) {
  const http::ResponseHead& head = reply.head;

  RemoteInfo info;
  info.originalURL = url;
  // A negative total is no size.
  auto total = [&]() -> std::optional<int64_t> {
    auto* cr = head.find("Content-Range");
    if (!cr) return std::nullopt;
    auto t = contentRangeTotal(*cr);
    if (t && *t < 0) return std::nullopt;
    return t;
  };
  long status = head.status;
  // Tested before the status, so that a refused redirect keeps its own error instead of the
  // badStatus its 3xx code would get below.
  if (head.refusedRedirect)
    throw TransferError(DownloadError::redirectRefused(*head.refusedRedirect));
  if (status == 206) {
    info.totalSize = total();
    // "bytes 0-0/0" and the like: a part of the file that the file cannot have.
    if (info.totalSize && !rangeFits(*head.find("Content-Range"), *info.totalSize)) {
      throw TransferError(DownloadError::invalidReply("its byte range lies outside the file"));
    }
    info.acceptsRanges = info.totalSize.has_value();
  } else if (status >= 200 && status <= 299) {
    // The server ignored the range, so the length is that of the whole file. A negative value
    // means unknown and leaves totalSize empty.
    int64_t length = head.expectedContentLength();
    if (length >= 0) info.totalSize = length;
    info.acceptsRanges = false;
  } else if (status == 416) {
    info.totalSize = total();
    if (!info.totalSize) throw TransferError(DownloadError::badStatus(416));
    info.acceptsRanges = true;
  } else {
    throw TransferError(DownloadError::badStatus(status));
  }

  auto effective = Url::parse(head.effectiveURL);
  info.finalURL = effective ? *effective : url;
  std::optional<std::string> name =
      FileNaming::filenameFromDisposition(head.value("Content-Disposition"));
  // The name comes from the header first, then from the URL after redirects, then from the one
  // asked for, and at last is "download".
  if (!name) name = FileNaming::filename(info.finalURL);
  if (!name) name = FileNaming::filename(url);
  auto mime = head.mimeType();
  // The names so far are raw server or URL text, so they are sanitized before an extension is
  // added.
  info.suggestedFilename =
      FileNaming::ensureExtension(FileNaming::sanitize(name ? *name : "download"), mime);
  // Only what can tell one version of the file from another is kept.
  const Validators validators = Validators::of(head);
  info.etag = validators.etag;
  info.lastModified = validators.lastModified;
  info.contentType = mime;
  return info;
}

http::Request sampleRequest(const Url& url, const Window& window, const Session& session,
                            const DownloadOptions& options) {
  http::Request req =
      request(url, options, session.downloadURL.empty() ? url : session.downloadURL);
  // Both ends are inclusive, as in Window: 0 and 16383 ask for 16384 bytes.
  req.set("Range", "bytes=" + std::to_string(window.first) + "-" + std::to_string(window.last));
  return req;
}

http::FetchOptions sampleOptions(const Window& window) {
  http::FetchOptions fo;
  // A server that ignores ranges is turned away at the head and never costs a body.
  fo.acceptHead = [first = window.first](const http::ResponseHead& head) {
    if (head.status != 206) return false;
    auto* cr = head.find("Content-Range");
    // An unreadable header gives nullopt, which equals no start, so that reply is refused too.
    return cr && contentRangeStart(*cr) == first;
  };
  fo.maxBody = window.last - window.first + 1;
  return fo;
}

std::string sampleBytes(const Window& window, const http::FetchResult& reply) {
  // A head that was turned away and a body cut short both end here, so the status reported can be
  // 206 as well.
  if (reply.end != http::FetchResult::End::complete ||
      static_cast<int64_t>(reply.body.size()) != window.last - window.first + 1) {
    throw TransferError(DownloadError::badStatus(reply.head.status));
  }
  return reply.body;
}

std::string fingerprint(const Url& url, int64_t total, const Session& session,
                        const DownloadOptions& options) {
  // A total below 1 has no windows and gives an empty string without any request.
  return fingerprint(url, sampleRanges(total), session, options);
}

std::string fingerprint(const Url& url, const std::vector<Window>& windows, const Session& session,
                        const DownloadOptions& options) {
  std::string print;
  // The windows are fetched one after another and their bytes joined without separators, so two
  // prints compare meaningfully only when made from the same windows in the same order. One failed
  // window throws away the whole print.
  for (const Window& w : windows) {
    http::FetchResult reply;
    try {
      reply = http::fetch(sampleRequest(url, w, session, options), sampleOptions(w), session.cancel,
                          session.connections);
    } catch (const PlatformError& e) {
      rethrowCancelled(e);
    }
    print += sampleBytes(w, reply);
  }
  return print;
}

}  // namespace zelto::HTTPProbe
