// A blocking fetch: one request on a private MultiLoop, the loop of the segmented engine, run on
// the calling thread with its idle time-out and the download's cancel token. Serves the probe,
// the mirror samples and the remote ".torrent" file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/CancelToken.hpp"
#include "platform/Http.hpp"

namespace zelto::http {

struct FetchOptions {
  // Stop as soon as the final head is there; not a byte of the body is read.
  bool headOnly = false;
  // Called with the final head; false stops the fetch there (the body is never read).
  std::function<bool(const ResponseHead&)> acceptHead;
  // The most body bytes kept; a longer body stops the fetch at the cap.
  int64_t maxBody = 0;
};

struct FetchResult {
  enum class End {
    headOnly,  // stopped after the head as asked
    refused,   // acceptHead said no
    complete,  // the whole body arrived
    tooLarge,  // the body went past maxBody; `body` holds the first maxBody bytes
  };
  End end = End::complete;
  ResponseHead head;
  std::string body;
};

// Throws PlatformError with a NetError: unsupported protocol for a URL that is not http or
// https; network failures, with isTimeout after requestTimeout without data and isCancelled
// (at once) when `cancel` fires.
FetchResult fetch(const Request& request, const FetchOptions& options,
                  const std::shared_ptr<CancelToken>& cancel);

}  // namespace zelto::http
