// Decides which mirrors of a download serve the same file as its primary URL: same size, range
// support, and the same bytes in a few sampled windows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Url.hpp"
#include "engine/TransferTypes.hpp"
#include "platform/CancelToken.hpp"

namespace zelto::MirrorCheck {

struct Accepted {
  Url source;    // the mirror after its own redirects: fetch from here
  Url original;  // the mirror as passed in
  // What the mirror's probe saw, for the transfer's checks of every reply.
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  bool operator==(const Accepted&) const = default;
};

// The accepted mirrors in the order passed in (a mirror listed twice may stand twice); the
// others are skipped with a warn line. Never fails, except that a cancelled token ends it at
// once with DownloadError::cancelled. Does nothing unless the primary has range support and a
// size of at least 1 byte.
std::vector<Accepted> run(const RemoteInfo& primary, const std::vector<Url>& mirrors,
                          const DownloadOptions& options,
                          const std::shared_ptr<CancelToken>& cancel);

}  // namespace zelto::MirrorCheck
