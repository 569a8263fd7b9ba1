/*
 * Brings transfer settings into range, derives progress figures, words errors for people and turns
 * the plain data types into JSON. Limits are applied once, in the options constructor, so code
 * that receives freshly built options need not check them again. The progress figures are computed
 * on request from the stored byte counts and speed, and are absent when they would have no
 * meaning. Error text is chosen by the kind of error held, and TransferError passes it on to its
 * PlatformError base. The JSON functions are found by nlohmann::json through the namespace of
 * their argument, so they must stay in zelto.
 */
#include "engine/TransferTypes.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace zelto {

// Out-of-range numbers are moved to the nearest limit instead of being refused: 0 connections
// become 1, and -3 retries become 0. NaN needs its own test because std::max(NaN, x) returns NaN,
// which would slip past the minimum timeout.
DownloadOptions::DownloadOptions(int64_t connections, int64_t minSegmentSize, int64_t maxRetries,
                                 double requestTimeout, std::map<std::string, std::string> headers,
                                 std::string userAgent, bool dynamicSplit, bool resume,
                                 std::optional<std::string> expectedSHA256)
    : connections(std::clamp<int64_t>(connections, 1, maxConnections)),
      minSegmentSize(std::max(minSegmentSize, minSegmentFloor)),
      maxRetries(std::max<int64_t>(maxRetries, 0)),
      requestTimeout(std::isnan(requestTimeout) ? minRequestTimeout
                                                : std::max(requestTimeout, minRequestTimeout)),
      headers(std::move(headers)),
      userAgent(std::move(userAgent)),
      dynamicSplit(dynamicSplit),
      resume(resume),
      expectedSHA256(std::move(expectedSHA256)) {}

std::optional<double> DownloadProgress::fraction() const {
  // An empty file has no fraction, rather than 0 or 1, which also avoids dividing by zero.
  if (!totalBytes || *totalBytes < 1) return std::nullopt;
  // 150 of 200 bytes gives 0.75; a count above the total is capped at 1.0.
  return std::min(static_cast<double>(receivedBytes) / static_cast<double>(*totalBytes), 1.0);
}

std::optional<double> DownloadProgress::eta() const {
  // Written as a negated comparison so that a NaN speed also yields no estimate; so does a speed
  // of exactly 1.0.
  if (!totalBytes || !(bytesPerSecond > 1.0)) return std::nullopt;
  // Subtract in double: a hostile total near the 64-bit limit must not overflow.
  double left =
      std::max(static_cast<double>(*totalBytes) - static_cast<double>(receivedBytes), 0.0);
  // With 1000 bytes in total, 400 received and 200 per second, this is 3 seconds.
  return left / bytesPerSecond;
}

std::string DownloadError::errorDescription() const {
  // One overload for each kind of error: std::visit will not compile if an alternative of the
  // variant has no match here.
  struct Visitor {
    std::string operator()(const BadStatus& e) const {
      return "Server returned HTTP " + std::to_string(e.code);
    }
    std::string operator()(const ExhaustedRetries& e) const {
      return "Gave up after repeated failures: " + e.reason;
    }
    std::string operator()(const SizeMismatch& e) const {
      return "Size mismatch: expected " + std::to_string(e.expected) + " bytes, got " +
             std::to_string(e.actual);
    }
    std::string operator()(const ChecksumMismatch& e) const {
      return "SHA-256 mismatch: expected " + e.expected + ", got " + e.actual;
    }
    std::string operator()(const Io& e) const { return "Disk error: " + e.message; }
    std::string operator()(const NotHTTP&) const {
      return "Server did not return an HTTP response";
    }
    // Cancelling reads as a pause to the user.
    std::string operator()(const Cancelled&) const { return "Download paused"; }
    std::string operator()(const RangeNotHonored&) const { return "Server ignored range requests"; }
    std::string operator()(const FileChanged& e) const {
      return "File changed on the server during the download (new " + e.validator + ")";
    }
    std::string operator()(const RedirectRefused& e) const {
      return "Redirect refused: " + e.reason;
    }
    std::string operator()(const InvalidReply& e) const {
      return "Server sent an invalid reply: " + e.what;
    }
    std::string operator()(const Reported& e) const { return e.text; }
  };
  return std::visit(Visitor{}, value);
}

namespace {
// An absent value leaves its key out instead of writing null, so readers must test for the key.
template <class T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
}  // namespace

void to_json(nlohmann::json& j, const DownloadOptions& v) {
  j = nlohmann::json{{"connections", v.connections},   {"minSegmentSize", v.minSegmentSize},
                     {"maxRetries", v.maxRetries},     {"requestTimeout", v.requestTimeout},
                     {"headers", v.headers},           {"userAgent", v.userAgent},
                     {"dynamicSplit", v.dynamicSplit}, {"resume", v.resume}};
  // Has to follow the assignment above, which replaces the whole of j.
  putOptional(j, "expectedSHA256", v.expectedSHA256);
}

void to_json(nlohmann::json& j, const RemoteInfo& v) {
  j = nlohmann::json{{"originalURL", v.originalURL.text()},
                     {"finalURL", v.finalURL.text()},
                     {"acceptsRanges", v.acceptsRanges},
                     {"suggestedFilename", v.suggestedFilename}};
  putOptional(j, "totalSize", v.totalSize);
  putOptional(j, "etag", v.etag);
  putOptional(j, "lastModified", v.lastModified);
  putOptional(j, "contentType", v.contentType);
}

void to_json(nlohmann::json& j, const SegmentSnapshot& v) {
  j = nlohmann::json{{"start", v.start},
                     {"end", v.end},
                     {"current", v.current},
                     {"active", v.active},
                     {"source", v.source}};
}

}  // namespace zelto
