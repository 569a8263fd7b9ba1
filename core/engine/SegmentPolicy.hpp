// The transfer's decisions as pure functions of explicit inputs and an explicit clock, below
// SegmentedDownload, which carries them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Errors.hpp"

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
  // A second request for the bytes from `current` on, made when this one trickles; whichever
  // delivers them first wins and the other is cancelled.
  std::optional<uint64_t> hedge;
  // The window of the trickle check: since when, and `current` then.
  SteadyTime paceSince{};
  int64_t paceFrom = 0;
  // Its request is paused by us (the write buffer is full, or its reply waits for a question
  // about its file): never split.
  bool heldBack = false;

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
  // A 206 of a file of another size: rejected, and another file than ours.
  bool otherTotal = false;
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

enum class Pace {
  watching,   // too short a window to tell
  steady,     // fast enough: the window starts again
  trickling,  // ask for its bytes again on another connection
};
// How a streaming request's bytes since its paceSince compare with one lane's share of the
// download's rate (bytes per second): trickling once it stays below a quarter of that share
// for 3 seconds.
Pace pace(const Segment& segment, double laneShare, SteadyTime now);

// The reason of exhaustedRetries.
std::string exhaustedReason(int64_t lastStatus, const std::optional<NetError>& error);

}  // namespace segmented

}  // namespace zelto
