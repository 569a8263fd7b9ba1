// Value types passed between the parts of one transfer and between a transfer and the manager.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/Url.hpp"

namespace zelto {

// Only the nine-argument constructor clamps. The fields are public, so a value assigned to one
// later stays as given, inside the bounds or not.
struct DownloadOptions {
  static constexpr const char* defaultUserAgent = "Zelto/1.0 (Linux)";
  // The bounds the constructor clamps to.
  static constexpr int64_t maxConnections = 64;
  static constexpr int64_t minSegmentFloor = 65536;
  static constexpr double minRequestTimeout = 5.0;

  int64_t connections = 1;
  // The defaults for segment size and timeout reuse the floor constants, so raising a floor raises
  // the default with it.
  int64_t minSegmentSize = minSegmentFloor;
  int64_t maxRetries = 0;
  double requestTimeout = minRequestTimeout;
  // Ordered by name; the request builder compares names without regard to case.
  std::map<std::string, std::string> headers;
  std::string userAgent = defaultUserAgent;
  bool dynamicSplit = true;
  bool resume = true;
  // No value and an empty string are different states here, and the defaulted == tells them apart.
  std::optional<std::string> expectedSHA256;

  DownloadOptions() = default;
  // Stores the fields after clamping; never fails.
  DownloadOptions(int64_t connections, int64_t minSegmentSize, int64_t maxRetries,
                  double requestTimeout, std::map<std::string, std::string> headers,
                  std::string userAgent, bool dynamicSplit, bool resume,
                  std::optional<std::string> expectedSHA256);

  // Compares member by member, with header names matched exactly. Two maps that differ only in the
  // case of a name are unequal here, even though the request builder treats such names as one.
  bool operator==(const DownloadOptions&) const = default;
};

struct RemoteInfo {
  Url originalURL;
  Url finalURL;
  // No value means the size is unknown; a known size of 0 is an empty file, so test for presence
  // before reading the number.
  std::optional<int64_t> totalSize;
  bool acceptsRanges = false;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  std::string suggestedFilename;
  std::optional<std::string> contentType;

  bool operator==(const RemoteInfo&) const = default;
};

struct SegmentSnapshot {
  int64_t start = 0;
  int64_t end = -1;  // inclusive; -1 when the size is unknown
  // The next position, one past the last byte counted as done. With start 100, end 199 and current
  // 150, length() is 100 and done() is 50; the segment is complete when current reaches 200, which
  // is end + 1.
  int64_t current = 0;
  bool active = false;
  int64_t source = 0;

  // The default end of -1 lies before start 0 and gives 0, so a segment of unknown size has length
  // 0 even while done() grows. Check for 0 before dividing by it.
  int64_t length() const { return end >= start ? end - start + 1 : 0; }
  // A current at or before start counts as 0, never as a negative amount. The result is not capped
  // at length().
  int64_t done() const { return current > start ? current - start : 0; }

  bool operator==(const SegmentSnapshot&) const = default;
};

struct DownloadProgress {
  std::optional<int64_t> totalBytes;
  int64_t receivedBytes = 0;
  double bytesPerSecond = 0;
  int64_t activeConnections = 0;
  int64_t connectionLimit = 0;
  std::vector<SegmentSnapshot> segments;
  // The optional fields keep "not reported" apart from a real zero, such as a torrent that has 0
  // peers at the moment.
  std::optional<int64_t> peers;
  std::optional<int64_t> seeds;
  std::optional<double> uploadBytesPerSecond;
  std::optional<int64_t> uploadedBytes;

  std::optional<double> fraction() const;
  std::optional<double> eta() const;
};

struct DownloadResult {
  Url destination;
  int64_t bytes = 0;
  int64_t bytesThisSession = 0;
  int64_t resumedFrom = 0;
  double elapsed = 0;
  double averageBytesPerSecond = 0;
  int64_t peakConnections = 0;
  int64_t mirrorsUsed = 0;
  std::optional<std::string> sha256;
};

// The transfer errors with their user-visible texts.
struct DownloadError {
  struct BadStatus {
    int64_t code;
    // Every alternative needs its own ==, because the comparison of DownloadError compares the
    // variant, which in turn compares the alternatives.
    bool operator==(const BadStatus&) const = default;
  };
  struct ExhaustedRetries {
    std::string reason;
    bool operator==(const ExhaustedRetries&) const = default;
  };
  struct SizeMismatch {
    int64_t expected;
    int64_t actual;
    bool operator==(const SizeMismatch&) const = default;
  };
  struct ChecksumMismatch {
    std::string expected;
    std::string actual;
    bool operator==(const ChecksumMismatch&) const = default;
  };
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct NotHTTP {
    bool operator==(const NotHTTP&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct RangeNotHonored {
    bool operator==(const RangeNotHonored&) const = default;
  };
  // The server's validator (which one is named) differs from the probe's: another file.
  struct FileChanged {
    std::string validator;
    bool operator==(const FileChanged&) const = default;
  };
  struct RedirectRefused {
    std::string reason;
    bool operator==(const RedirectRefused&) const = default;
  };
  struct InvalidReply {
    std::string what;
    bool operator==(const InvalidReply&) const = default;
  };
  // What the program that met the failure said of it, shown as it stands (the torrent helper).
  struct Reported {
    std::string text;
    bool operator==(const Reported&) const = default;
  };

  using Case = std::variant<BadStatus, ExhaustedRetries, SizeMismatch, ChecksumMismatch, Io,
                            NotHTTP, Cancelled, RangeNotHonored, FileChanged, RedirectRefused,
                            InvalidReply, Reported>;
  // The only data member, which the factories below fill by aggregate initialisation. A new kind
  // of error needs a struct with ==, an entry in Case and a factory; a user-declared constructor
  // would end the aggregate form.
  Case value;

  static DownloadError badStatus(int64_t code) { return {BadStatus{code}}; }
  static DownloadError exhaustedRetries(std::string reason) {
    return {ExhaustedRetries{std::move(reason)}};
  }
  // Both arguments have the same type, so the compiler does not notice a swap: the expected size
  // comes first.
  static DownloadError sizeMismatch(int64_t expected, int64_t actual) {
    return {SizeMismatch{expected, actual}};
  }
  static DownloadError checksumMismatch(std::string expected, std::string actual) {
    return {ChecksumMismatch{std::move(expected), std::move(actual)}};
  }
  static DownloadError io(std::string message) { return {Io{std::move(message)}}; }
  static DownloadError notHTTP() { return {NotHTTP{}}; }
  static DownloadError cancelled() { return {Cancelled{}}; }
  static DownloadError rangeNotHonored() { return {RangeNotHonored{}}; }
  static DownloadError fileChanged(std::string validator) {
    return {FileChanged{std::move(validator)}};
  }
  static DownloadError redirectRefused(std::string reason) {
    return {RedirectRefused{std::move(reason)}};
  }
  static DownloadError invalidReply(std::string what) { return {InvalidReply{std::move(what)}}; }
  static DownloadError reported(std::string text) { return {Reported{std::move(text)}}; }

  // Tests the kind alone and ignores the payload: badStatus(404) and badStatus(500) both satisfy
  // is<BadStatus>(). T must occur exactly once in Case, or the call does not compile.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool isCancelled() const { return is<Cancelled>(); }

  std::string errorDescription() const;
  // Equal means the same kind and the same payload, so io("x") differs from reported("x") although
  // both carry the same text.
  bool operator==(const DownloadError&) const = default;
};

// The JSON library finds these by argument-dependent lookup, so they have to stay in the namespace
// of their types. Only the forward header is included above; code that converts needs the full
// one.
void to_json(nlohmann::json& j, const DownloadOptions& v);
void to_json(nlohmann::json& j, const RemoteInfo& v);
void to_json(nlohmann::json& j, const SegmentSnapshot& v);

}  // namespace zelto
