// Decides which mirrors of a download serve the same file as its primary URL: same size, range
// support, and the same bytes in a few sampled windows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Url.hpp"
#include "engine/TransferTypes.hpp"
#include "engine/Validators.hpp"
#include "platform/CancelToken.hpp"
#include "platform/MultiLoop.hpp"

namespace zelto::MirrorCheck {

struct Accepted {
  Url source;    // the mirror after its own redirects: fetch from here
  Url original;  // the mirror as passed in
  // What the mirror's probe saw, for the transfer's checks of every reply.
  Validators validators;
  bool operator==(const Accepted&) const = default;
};

// The accepted mirrors in the order passed in (a mirror listed twice may stand twice); the
// others are skipped with a warn line. Never fails, except that a cancelled token ends it at
// once with DownloadError::cancelled. Does nothing unless the primary has range support and a
// size of at least 1 byte. The mirrors are probed and sampled side by side on one loop, on the
// download's connections when given, so that the transfer's first requests to a mirror go on
// the connection its check opened.
std::vector<Accepted> run(const RemoteInfo& primary, const std::vector<Url>& mirrors,
                          const DownloadOptions& options,
                          const std::shared_ptr<CancelToken>& cancel,
                          const std::shared_ptr<http::Connections>& connections = nullptr);

}  // namespace zelto::MirrorCheck
