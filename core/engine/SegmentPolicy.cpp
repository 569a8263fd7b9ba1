// The pure decisions of SegmentedDownload, kept apart so that tests drive them with explicit
// inputs and an explicit clock.
#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/HTTPProbe.hpp"
#include "engine/SegmentPolicy.hpp"

namespace zelto {

// Works out how a download is cut into byte ranges, whether a reply may fill its range, how long a
// failed request waits, how many requests may run together, and which running range to split. The
// functions do no I/O; the engine passes in its segment list, rates and clock, then applies the
// returned value itself. Range ends are inclusive throughout, so a length is end - start + 1, and
// remaining() stays at the int64 maximum where that + 1 would overflow.
int64_t Segment::remaining() const {
  if (!end || current > *end) return 0;
  int64_t left = *end - current;  // >= 0, cannot overflow
  return left == std::numeric_limits<int64_t>::max() ? left : left + 1;
}

namespace segmented {

// Splits evenly and lets the last range take the remainder: 10 bytes, 3 connections and a minimum
// of 4 give 3 pieces of 3 bytes, so 0-2, 3-5 and 6-9.
std::vector<Range> initialPlan(std::optional<int64_t> total, bool ranged, int64_t connections,
                               int64_t minSegmentSize) {
  if (!total) return {Range{0, std::nullopt, 0}};
  const int64_t t = *total;
  if (t <= 0) return {};
  if (!ranged) return {Range{0, t - 1, 0}};
  const int64_t minSeg = std::max<int64_t>(minSegmentSize, 1);
  // Rounds up by testing the remainder, since adding minSeg - 1 first could overflow. The result
  // is at most t, so chunk below is at least 1.
  const int64_t pieces = t / minSeg + (t % minSeg != 0);
  const int64_t n = std::max<int64_t>(std::min(pieces, std::max<int64_t>(connections, 1)), 1);
  const int64_t chunk = t / n;
  std::vector<Range> plan;
  plan.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t start = i * chunk;
    int64_t end = i + 1 < n ? (i + 1) * chunk - 1 : t - 1;
    plan.push_back(Range{start, end, start});
  }
  return plan;
}

namespace {

// The text after "/" of a Content-Range, trimmed.
std::string_view totalText(std::string_view header) {
  size_t slash = header.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view t = header.substr(slash + 1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// The b of "bytes a-b/T"; none when it does not read.
std::optional<int64_t> rangeEnd(std::string_view header) {
  size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view range = header.substr(space + 1);
  range = range.substr(0, range.find('/'));
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view last = range.substr(dash + 1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  if (ec != std::errc() || p != last.data() + last.size() || last.empty()) return std::nullopt;
  return v;
}

}  // namespace

ReplyDecision decideReply(const ReplyInput& in) {
  ReplyDecision d;
  const bool lengthKnown = in.expectedLength >= 0;
  if (in.ranged) {
    if (in.status == 200) {
      if (in.segmentStart != 0) {
        d.verdict = ReplyVerdict::rangeNotHonored;
        return d;
      }
      d.fullBody = true;
      d.bodyStart = 0;
      bool placeable;
      if (lengthKnown) {
        // A whole-file body fits only a segment that is the whole file, at the known size.
        placeable = in.segmentEnd && in.total && in.expectedLength == *in.total &&
                    *in.segmentEnd - in.segmentStart + 1 == in.expectedLength;
      } else {
        placeable = in.segmentCount <= 1;
        d.openEnded = true;
      }
      d.verdict = placeable ? ReplyVerdict::allow : ReplyVerdict::rangeNotHonored;
      return d;
    }
    if (in.status == 206 && in.contentRange) {
      std::optional<int64_t> start = HTTPProbe::contentRangeStart(*in.contentRange);
      bool totalFits = true;
      if (totalText(*in.contentRange) != "*") {
        std::optional<int64_t> total = HTTPProbe::contentRangeTotal(*in.contentRange);
        // A different total means the file changed under the transfer.
        totalFits = !in.total || (total && *total == *in.total);
        d.otherTotal = in.total && total && *total != *in.total;
      }
      std::optional<int64_t> last = rangeEnd(*in.contentRange);
      // A range that ends before it starts would deliver nothing, again and again.
      bool endFits = !last || *last >= in.segmentCurrent;
      if (start && *start == in.segmentCurrent && totalFits && endFits) {
        d.verdict = ReplyVerdict::allow;
        d.bodyStart = in.segmentCurrent;
        d.announcedEnd = last;
        return d;
      }
    }
    d.verdict = ReplyVerdict::reject;
    return d;
  }
  if (in.status < 200 || in.status > 299) {
    d.verdict = ReplyVerdict::reject;
    return d;
  }
  d.bodyStart = in.segmentStart;
  d.openEnded = !lengthKnown;
  if (!in.segmentEnd) {
    if (lengthKnown) d.learnedEnd = in.segmentStart + in.expectedLength - 1;
  } else if (lengthKnown && in.expectedLength != *in.segmentEnd - in.segmentStart + 1) {
    d.verdict = ReplyVerdict::reject;
    return d;
  }
  d.verdict = ReplyVerdict::allow;
  return d;
}

double parseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return 0;
  // The fixed C locale keeps the decimal point a dot whatever locale the process has set. It is
  // created once and kept.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string text(value);
  char* endp = nullptr;
  double v = strtod_l(text.c_str(), &endp, cLocale);
  // The whole text has to be a number, so the date form of the header and a value like "5s" both
  // give 0.
  if (endp != text.c_str() + text.size()) return 0;
  // Has to come before the clamp: comparisons with NaN are false, so min and max would pass it
  // through.
  if (std::isnan(v)) return 0;
  return std::min(std::max(v, 0.0), 120.0);
}

double backoffDelay(int64_t retries, double retryAfter, std::mt19937_64& rng) {
  // 0.4 s doubling per retry, at most 8 s from the sixth on.
  int64_t steps = std::clamp<int64_t>(retries - 1, 0, 5);
  double base = std::min(0.4 * static_cast<double>(int64_t{1} << steps), 8.0);
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  // Jitter comes after the cap. Retry 3 has a base of 1.6 s and waits 1.28 to 1.92 s; at the 8 s
  // cap the wait can reach 9.6 s.
  return std::max(retryAfter, base * jitter(rng));
}

int64_t limitAfterBusyReply(int64_t laneLimit, int64_t busy) {
  // busy + 1 is the number in flight when the server refused, and the new limit is one below it. A
  // limit of 8 with 4 still busy becomes 4.
  return std::max<int64_t>(std::min(laneLimit, busy + 1) - 1, 1);
}

int64_t limitAfterCapacity(int64_t laneLimit, int64_t streaming) {
  return std::max<int64_t>(std::min(streaming, laneLimit), 1);
}

bool shouldRaiseLimit(int64_t laneLimit, int64_t laneCount, std::optional<SteadyTime> lastThrottle,
                      SteadyTime now) {
  if (laneLimit >= laneCount) return false;
  return !lastThrottle || now - *lastThrottle > std::chrono::seconds(15);
}

SteadyClock::duration shedThreshold(std::vector<SteadyClock::duration> times) {
  const SteadyClock::duration floor = std::chrono::seconds(4);
  if (times.empty()) return floor;
  std::sort(times.begin(), times.end());
  // Index size / 2 is the upper median: 0.2, 0.6, 1 and 3 s pick 1 s, so the threshold is 8 s.
  return std::max(8 * times[times.size() / 2], floor);
}

std::vector<size_t> shedSelection(const std::vector<Segment>& segments, SteadyTime now) {
  std::vector<SteadyClock::duration> ttfb;
  for (const Segment& s : segments) {
    if (s.task && s.responseAt) ttfb.push_back(*s.responseAt - s.startedAt);
  }
  // With no answered request there is no measure of what is slow, so nothing is shed.
  if (ttfb.empty()) return {};
  const SteadyClock::duration threshold = shedThreshold(std::move(ttfb));
  std::vector<size_t> shed;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    // A segment already marked shedding is passed over, so it is not stopped a second time while
    // its completion is pending.
    if (s.task && !s.responseAt && !s.shedding && now - s.startedAt > threshold) {
      shed.push_back(i);
    }
  }
  return shed;
}

namespace {
constexpr double kMinTailSeconds = 0.5;
}  // namespace

std::optional<Victim> pickVictim(const std::vector<Segment>& segments, double ewma,
                                 int64_t minSegmentSize, SteadyTime now) {
  size_t active = 0;
  for (const Segment& s : segments) {
    if (s.task && s.end && !s.complete() && !s.heldBack) ++active;
  }
  if (active == 0) return std::nullopt;
  const double avg = std::max(ewma / static_cast<double>(active), 1.0);
  std::optional<size_t> best;
  double bestScore = 0, bestRate = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    // A hedged segment has two requests on its bytes already. A request we hold back is slow
    // because of us: its bytes wait in buffers on the way, and a new request would fetch them
    // again.
    if (!s.task || !s.end || s.complete() || s.hedge || s.heldBack) continue;
    const int64_t left = s.remaining();
    if (left / 2 < minSegmentSize) continue;  // left >= 2 x minSegmentSize, without overflow
    const double age = std::chrono::duration<double>(now - s.startedAt).count();
    const double rate = age >= 1.0 && s.runBytes > 0 ? static_cast<double>(s.runBytes) / age : avg;
    const double score = rate > 1 ? static_cast<double>(left) / rate : static_cast<double>(left);
    if (!best || score > bestScore) {
      best = i;
      bestScore = score;
      bestRate = rate;
    }
  }
  if (!best) return std::nullopt;
  const int64_t left = segments[*best].remaining();
  const double vr = std::max(bestRate, 1.0);
  int64_t keep = static_cast<int64_t>(vr * static_cast<double>(left) / (avg + vr));
  keep = std::max(keep, minSegmentSize);
  keep = std::min(keep, left - minSegmentSize);
  // A request stopped at its new end wastes what the network already carries past it, about
  // what it receives in the moments before the stop: a part the victim itself would fetch in
  // less than that is not worth cutting off. Its own rate so far counts here even when it is
  // young.
  const Segment& v = segments[*best];
  const double age = std::chrono::duration<double>(now - v.startedAt).count();
  const double own = age > 0 && v.runBytes > 0 ? static_cast<double>(v.runBytes) / age : vr;
  if (static_cast<double>(left - keep) < std::max(own, vr) * kMinTailSeconds) return std::nullopt;
  return Victim{*best, keep};
}

Pace pace(const Segment& s, double laneShare, SteadyTime now) {
  const double window = std::chrono::duration<double>(now - s.paceSince).count();
  if (window < 1.0) return Pace::watching;
  if (static_cast<double>(s.current - s.paceFrom) / window >= laneShare / 4) return Pace::steady;
  return window < 3.0 ? Pace::watching : Pace::trickling;
}

std::string exhaustedReason(int64_t lastStatus, const std::optional<NetError>& error) {
  // Values of 0 and -1 are not HTTP statuses and fall through to the transport error.
  if (lastStatus >= 1) return "HTTP " + std::to_string(lastStatus);
  if (error) return error->text;
  return "connection closed early";
}

}  // namespace segmented
}  // namespace zelto
