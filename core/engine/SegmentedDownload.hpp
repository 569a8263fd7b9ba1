// One file fetched over many parallel byte-range requests into its part file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/FileSink.hpp"
#include "engine/Models.hpp"
#include "engine/ResumeStore.hpp"
#include "engine/SpeedMeter.hpp"
#include "engine/TransferError.hpp"
#include "base/Url.hpp"
#include "platform/IoWorker.hpp"
#include "platform/MultiLoop.hpp"

namespace zelto {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// One byte range of the file. Owned by the engine's list; never removed.
struct Segment {
  int64_t id = 0;
  int64_t start = 0;
  std::optional<int64_t> end;  // inclusive; none: until the body ends (size unknown)
  int64_t current = 0;         // next byte to fetch (claimed)
  int64_t written = 0;         // bytes up to here are covered by a pwrite that returned
  int64_t source = 0;
  std::optional<int64_t> lane;
  std::optional<uint64_t> task;  // the request in flight
  int64_t retries = 0;
  std::optional<SteadyTime> notBefore;  // none: may start at once
  int64_t lastStatus = 0;               // of a rejected reply; -1 when not HTTP
  double retryAfter = 0;                // seconds
  bool fullBody = false;                // a ranged 200: the body begins at byte 0
  int64_t runBytes = 0;
  SteadyTime startedAt{};
  std::optional<SteadyTime> responseAt;
  bool shedding = false;

  bool complete() const { return end && current > *end; }
  // end - current + 1 for a known end, never overflowing; 0 when complete or unknown.
  int64_t remaining() const;
};

// The decisions of a transfer as pure functions of explicit inputs.
namespace segmented {

struct Range {
  int64_t start = 0;
  std::optional<int64_t> end;
  int64_t current = 0;
  bool operator==(const Range&) const = default;
};

// The fresh plan: no range for an empty file, one open-ended range for an unknown size.
std::vector<Range> initialPlan(std::optional<int64_t> total, bool ranged, int64_t connections,
                               int64_t minSegmentSize);

struct ReplyInput {
  bool ranged = false;
  long status = 0;  // 0: not an HTTP reply
  std::optional<std::string> contentRange;
  int64_t expectedLength = -1;  // -1: unknown
  int64_t segmentStart = 0;
  std::optional<int64_t> segmentEnd;
  int64_t segmentCurrent = 0;
  std::optional<int64_t> total;
  size_t segmentCount = 0;
};

enum class ReplyVerdict { allow, reject, rangeNotHonored };

struct ReplyDecision {
  ReplyVerdict verdict = ReplyVerdict::reject;
  int64_t bodyStart = 0;  // file offset of the body's first byte
  bool fullBody = false;
  // The body's length is unknown: a byte at or past the known total means another file.
  bool openEnded = false;
  std::optional<int64_t> learnedEnd;  // a single stream learnt the size from the reply
  // A 206's last byte; it may lie before the segment's end (a server that serves less per
  // reply), and the segment then goes on from there at once.
  std::optional<int64_t> announcedEnd;
};

ReplyDecision decideReply(const ReplyInput& in);

// Seconds from a Retry-After value in [0, 120]; 0 when it does not read as a number.
double parseRetryAfter(std::string_view value);

// Exponential back-off with jitter, or the server's delay when that is longer.
double backoffDelay(int64_t retries, double retryAfter, std::mt19937_64& rng);

// After a 503/429: `busy` requests still in flight, the refused one already gone.
int64_t limitAfterBusyReply(int64_t laneLimit, int64_t busy);
// After shedding or a time-out: hold at the number that stream.
int64_t limitAfterCapacity(int64_t laneLimit, int64_t streaming);
// One more lane after 15 quiet seconds; none: never throttled.
bool shouldRaiseLimit(int64_t laneLimit, int64_t laneCount, std::optional<SteadyTime> lastThrottle,
                      SteadyTime now);

// max(8 x the upper median time to first byte, 4 s).
SteadyClock::duration shedThreshold(std::vector<SteadyClock::duration> timesToFirstByte);
// Requests still waiting for their reply far longer than the others took; none when nothing
// streams.
std::vector<size_t> shedSelection(const std::vector<Segment>& segments, SteadyTime now);

struct Victim {
  size_t index = 0;
  int64_t keep = 0;  // bytes from the victim's current that it keeps
  bool operator==(const Victim&) const = default;
};
// The running segment expected to finish last, and where to cut it so that both parts end
// together at the measured rates.
std::optional<Victim> pickVictim(const std::vector<Segment>& segments, double ewma,
                                 int64_t minSegmentSize, SteadyTime now);

// The reason of exhaustedRetries.
std::string exhaustedReason(int64_t lastStatus, const std::optional<NetError>& error);

// What a source's probe saw of its file.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  bool operator==(const Validators&) const = default;
};
// The If-Range value of a ranged request: the strong ETag, else the Last-Modified date; none
// without either (a weak ETag may not stand in If-Range).
std::optional<std::string> ifRange(const Validators& probe);
// The validator that a reply shows changed since the probe ("ETag" or "Last-Modified date");
// none when every validator both carry is the same.
std::optional<std::string> changedValidator(const Validators& probe,
                                            const std::optional<std::string>& etag,
                                            const std::optional<std::string>& lastModified);

}  // namespace segmented

// The inputs of one transfer; the downloader builds it.
struct SegmentedConfig {
  std::vector<Url> sources;    // [0] the primary URL after redirects, then accepted mirrors
  std::vector<Url> originals;  // the same URLs as first given
  std::optional<int64_t> total;
  bool ranged = false;  // only together with a known total
  DownloadOptions options;
  std::filesystem::path sidecarPath;  // the resume record
  std::string recordURL;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  std::optional<std::vector<ResumeRecord::Seg>> resumeSegments;
  // Parallel to sources: each one's probe validators, sent as If-Range and compared with every
  // reply, so that a file replaced during the transfer is never spliced. Empty: none checked.
  std::vector<segmented::Validators> validators;
};

struct SegmentedOutcome {
  int64_t totalWritten = 0;  // resumed bytes included
  int64_t resumedBytes = 0;
  int64_t finalSize = 0;  // the total when known, else totalWritten
  int64_t peakConnections = 0;
};

class SegmentedDownload : private http::MultiLoop::Client {
 public:
  using Progress = std::function<void(const DownloadProgress&)>;

  // Starts nothing. The engine writes into `sink` and closes it when the run ends.
  SegmentedDownload(SegmentedConfig config, std::shared_ptr<FileSink> sink, Progress progress);
  ~SegmentedDownload();
  SegmentedDownload(const SegmentedDownload&) = delete;
  SegmentedDownload& operator=(const SegmentedDownload&) = delete;

  // Runs the transfer on the calling thread, once. Progress reports arrive on this thread
  // every 0.25 s, and a last one just before a successful return. Throws TransferError:
  // DownloadError cancelled, rangeNotHonored, exhaustedRetries or io.
  SegmentedOutcome run();
  // Any thread, any time; never waits. run() then ends with cancelled, after saving the
  // resume record.
  void cancel();

 private:
  struct TaskInfo {
    size_t segment = 0;
    int64_t lane = 0;
    int64_t bodyPos = 0;  // file offset of the next body byte
    bool openEnded = false;
    long status = 0;
    std::optional<int64_t> announcedEnd;  // of a 206
  };

  // MultiLoop::Client
  bool onResponse(http::MultiLoop::TaskId id, const http::ResponseHead& head) override;
  void onData(http::MultiLoop::TaskId id, const char* data, size_t size) override;
  void onComplete(http::MultiLoop::TaskId id, const std::optional<NetError>& error) override;
  void onRound() override;
  void onTick(SteadyTime now) override;
  bool done() const override { return finished_; }

  void setupLocked();
  void buildSegmentsLocked();
  Segment& appendSegmentLocked(int64_t start, std::optional<int64_t> end, int64_t current);
  void fillLocked();
  void startLocked(size_t segment, int64_t lane);
  DownloadProgress snapshotLocked(double speed) const;
  std::optional<ResumeRecord> recordLocked() const;
  void finishLocked();
  void failLocked(const TransferError& error);
  bool handleFailureLocked(size_t segment, const std::optional<NetError>& error);
  void noteCapacityLocked(int64_t streaming);
  void tick(SteadyTime now);
  void shedQueuedLocked(SteadyTime now);
  int64_t busyLanes() const { return laneCount_ - static_cast<int64_t>(freeLanes_.size()); }
  int64_t streamingCount() const;
  bool allComplete() const;
  void setFinished();

  const SegmentedConfig cfg_;
  const std::shared_ptr<FileSink> sink_;
  const Progress progress_;
  const std::string host_;  // of the primary URL, for HostLimits

  // Guards only these: cancel() may come from any thread.
  mutable std::mutex mutex_;
  bool cancelRequested_ = false;
  bool ran_ = false;
  bool finished_ = false;  // written on the loop thread under mutex_

  // Everything below belongs to the loop thread.
  IoWorker io_{"zelto.io"};
  http::MultiLoop loop_;
  int64_t laneCount_ = 0;
  std::vector<int64_t> freeLanes_;  // a stack: lane 0 is taken first
  int64_t laneLimit_ = 1;
  std::vector<Segment> segments_;
  std::map<http::MultiLoop::TaskId, TaskInfo> tasks_;
  int64_t nextId_ = 0;
  int64_t sourceCursor_ = 0;
  std::optional<int64_t> total_;
  int64_t received_ = 0;
  int64_t resumedBytes_ = 0;
  int64_t peak_ = 0;
  SteadyTime lastSave_;
  std::shared_ptr<std::atomic<bool>> writebackQueued_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<SteadyTime> lastThrottle_;  // none: never throttled
  bool sawCapacityLimit_ = false;
  SpeedMeter meter_;
  std::mt19937_64 rng_;
  std::optional<TransferError> error_;
  std::optional<SegmentedOutcome> outcome_;
  std::optional<DownloadProgress> finalReport_;
};

}  // namespace zelto
