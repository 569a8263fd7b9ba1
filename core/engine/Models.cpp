/*
 * Keeps transfer options within their limits, turns progress counters into a fraction and a
 * remaining time, puts each error into words, and converts options, probe facts and segment
 * snapshots to and from JSON. nlohmann::json finds the to_json and from_json overloads through
 * argument-dependent lookup, so they must stay in the namespace of their types. The two halves of
 * a pair must agree on key names: a missing required key makes from_json throw, while the optional
 * ones may be absent.
 */
#include "engine/Models.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace zelto {

// Out-of-range numbers are pulled to the nearest limit instead of refused: 0 connections become 1,
// 100 become 64, a timeout of 2 becomes 5. NaN needs its own test, since the comparison in
// std::max(NaN, 5.0) is false and the NaN would be returned. Inside the initializers the names
// mean the parameters, not the members.
DownloadOptions::DownloadOptions(int64_t connections, int64_t minSegmentSize, int64_t maxRetries,
                                 double requestTimeout, std::map<std::string, std::string> headers,
                                 std::string userAgent, bool dynamicSplit, bool resume,
                                 std::optional<std::string> expectedSHA256)
    : connections(std::clamp<int64_t>(connections, 1, 64)),
      minSegmentSize(std::max<int64_t>(minSegmentSize, 65536)),
      maxRetries(std::max<int64_t>(maxRetries, 0)),
      requestTimeout(std::isnan(requestTimeout) ? 5.0 : std::max(requestTimeout, 5.0)),
      headers(std::move(headers)),
      userAgent(std::move(userAgent)),
      dynamicSplit(dynamicSplit),
      resume(resume),
      expectedSHA256(std::move(expectedSHA256)) {}

std::optional<double> DownloadProgress::fraction() const {
  // A total below 1 gives no fraction, which also rules out a division by zero.
  if (!totalBytes || *totalBytes < 1) return std::nullopt;
  // Capped, so 150 bytes received of 100 still give 1.0.
  return std::min(static_cast<double>(receivedBytes) / static_cast<double>(*totalBytes), 1.0);
}

std::optional<double> DownloadProgress::eta() const {
  // Written as a negated comparison so that a NaN rate gives no estimate either.
  if (!totalBytes || !(bytesPerSecond > 1.0)) return std::nullopt;
  // Subtract in double: a hostile total near the 64-bit limit must not overflow.
  double left =
      std::max(static_cast<double>(*totalBytes) - static_cast<double>(receivedBytes), 0.0);
  // With 1000 bytes in total, 400 received and 200 per second this gives 3 seconds; more received
  // than the total gives 0.
  return left / bytesPerSecond;
}

std::string DownloadError::errorDescription() const {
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
  };
  // The visitor has no catch-all overload, so a new error kind does not compile until it has a
  // text here.
  return std::visit(Visitor{}, value);
}

namespace {
template <class T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  // No value means no key, rather than a null.
  if (v) j[key] = *v;
}
template <class T>
void getOptional(const nlohmann::json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    // Clears what v held before, so that reading into a used object leaves no stale value.
    v.reset();
  } else {
    v = it->get<T>();
  }
}
Url urlFrom(const nlohmann::json& j, const char* key) {
  auto parsed = Url::parse(j.at(key).get<std::string>());
  // Thrown as a library exception, so a bad URL reaches callers through the same json::exception
  // base as a missing key or a wrong type.
  if (!parsed) throw nlohmann::json::other_error::create(501, std::string("bad URL in ") + key, &j);
  return *parsed;
}
}  // namespace

void to_json(nlohmann::json& j, const DownloadOptions& v) {
  j = nlohmann::json{{"connections", v.connections},   {"minSegmentSize", v.minSegmentSize},
                     {"maxRetries", v.maxRetries},     {"requestTimeout", v.requestTimeout},
                     {"headers", v.headers},           {"userAgent", v.userAgent},
                     {"dynamicSplit", v.dynamicSplit}, {"resume", v.resume}};
  putOptional(j, "expectedSHA256", v.expectedSHA256);
}

void from_json(const nlohmann::json& j, DownloadOptions& v) {
  j.at("connections").get_to(v.connections);
  j.at("minSegmentSize").get_to(v.minSegmentSize);
  j.at("maxRetries").get_to(v.maxRetries);
  j.at("requestTimeout").get_to(v.requestTimeout);
  j.at("headers").get_to(v.headers);
  j.at("userAgent").get_to(v.userAgent);
  j.at("dynamicSplit").get_to(v.dynamicSplit);
  j.at("resume").get_to(v.resume);
  getOptional(j, "expectedSHA256", v.expectedSHA256);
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

// Fields are assigned one after another, so a throw midway leaves v partly overwritten.
void from_json(const nlohmann::json& j, RemoteInfo& v) {
  v.originalURL = urlFrom(j, "originalURL");
  v.finalURL = urlFrom(j, "finalURL");
  j.at("acceptsRanges").get_to(v.acceptsRanges);
  j.at("suggestedFilename").get_to(v.suggestedFilename);
  getOptional(j, "totalSize", v.totalSize);
  getOptional(j, "etag", v.etag);
  getOptional(j, "lastModified", v.lastModified);
  getOptional(j, "contentType", v.contentType);
}

// The five keys are written every time, and from_json requires each of them.
void to_json(nlohmann::json& j, const SegmentSnapshot& v) {
  j = nlohmann::json{{"start", v.start},
                     {"end", v.end},
                     {"current", v.current},
                     {"active", v.active},
                     {"source", v.source}};
}

void from_json(const nlohmann::json& j, SegmentSnapshot& v) {
  j.at("start").get_to(v.start);
  j.at("end").get_to(v.end);
  j.at("current").get_to(v.current);
  j.at("active").get_to(v.active);
  j.at("source").get_to(v.source);
}

}  // namespace zelto
