// What tells one version of a file from another. Only strong validators count (RFC 9110): a
// strong ETag, or a Last-Modified date at least one second older than the reply's own Date. A
// weak ETag, or a Last-Modified stamped with the time of the reply, tells nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/Http.hpp"

namespace zelto {

struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  bool operator==(const Validators&) const = default;

  // The strong ones among a reply's ETag, Last-Modified and Date values.
  static Validators strong(const std::optional<std::string>& etag,
                           const std::optional<std::string>& lastModified,
                           const std::optional<std::string>& date);
  static Validators of(const http::ResponseHead& head);
};

enum class Agreement { same, differ, unknown };

// Both carry an ETag: it decides, and the dates are not looked at; else both a Last-Modified
// date decide; else nothing tells.
Agreement compare(const Validators& a, const Validators& b);
// The validator that tells two differing sets apart, as the error names it: "ETag" or
// "Last-Modified date".
std::string difference(const Validators& a, const Validators& b);

}  // namespace zelto
