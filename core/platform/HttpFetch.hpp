// Blocking fetches on a MultiLoop, the loop of the segmented engine, run on the calling thread
// with its idle time-out and the download's cancel token. Serve the probe, the mirror check and
// the remote ".torrent" file.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CancelToken.hpp"
#include "platform/Http.hpp"
#include "platform/MultiLoop.hpp"

namespace zelto::http {

struct FetchOptions {
  // Stop as soon as the final head is there. A short body of known length that cannot be the
  // whole file (a 206, an error page) is still read and dropped, so that the connection stays
  // open for the next request; any other body is never read.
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
// (at once) when `cancel` fires. With `connections`, the request may go on a connection an
// earlier step left open, and leaves its own there.
FetchResult fetch(const Request& request, const FetchOptions& options,
                  const std::shared_ptr<CancelToken>& cancel,
                  const std::shared_ptr<Connections>& connections = nullptr);

// Several fetches at once on one loop; each ends in its own callback, which may add more. At
// most 8 run at once per host, the others wait their turn.
class FetchGroup {
 public:
  struct Outcome {
    std::optional<FetchResult> result;
    std::exception_ptr error;  // a PlatformError as fetch() throws it
  };
  using Then = std::function<void(Outcome)>;

  FetchGroup(std::shared_ptr<CancelToken> cancel, std::shared_ptr<Connections> connections);
  ~FetchGroup();
  FetchGroup(const FetchGroup&) = delete;
  FetchGroup& operator=(const FetchGroup&) = delete;

  // Before run(), or from a callback while it runs. `options` are copied.
  void add(const Request& request, const FetchOptions& options, Then then);
  // Until every fetch has ended and its callback returned; after a cancel each ends at once
  // with the cancelled error. An exception from a callback stops the rest and leaves here.
  void run();

 private:
  class Client;
  std::unique_ptr<Client> client_;
};

}  // namespace zelto::http
