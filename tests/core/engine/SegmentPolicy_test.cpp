// The transfer's decisions, driven with explicit inputs and an explicit clock.
#include <chrono>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "engine/HostLimits.hpp"
#include "engine/SegmentPolicy.hpp"
#include "engine/SpeedMeter.hpp"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using segmented::Range;
using segmented::ReplyVerdict;

// Checks the pure decision functions of a segmented transfer one by one: planning ranges, judging
// a reply, delays, connection limits, shedding, splitting and pace, plus the speed average and the
// per-host limit store. Most tests are tables whose rows give inputs, the expected result and
// often a name that is printed on failure. Time is passed in as a value, so no test sleeps; start
// points such as t0 are arbitrary and just the differences from them matter. The host limits are
// state shared by the whole process, so their test clears them before and after itself.
constexpr int64_t MiB = 1 << 20;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(InitialPlan, Cases) {
  struct Case {
    const char* name;
    std::optional<int64_t> total;
    bool ranged;
    int64_t connections, minSeg;
    // A Range is written {start, end, current}. The end is inclusive, current is the next byte to
    // fetch and so equals start in a fresh plan, and an end of nullopt means the size is not
    // known.
    std::vector<Range> want;
  };
  // The number of segments is the size divided by the minimum, rounded up, and at most the number
  // of connections. So 100000 bytes with a minimum of 65536 give two segments of 50000, each below
  // the minimum, while exactly 131072 bytes give two and not three. Bytes left over by the
  // division go to the last segment: 1000000 / 3 gives 333333, 333333 and 333334.
  const std::vector<Case> cases = {
      {"three even thirds",
       1000000,
       true,
       3,
       65536,
       {{0, 333332, 0}, {333333, 666665, 333333}, {666666, 999999, 666666}}},
      {"capped by the minimum size",
       100000,
       true,
       8,
       65536,
       {{0, 49999, 0}, {50000, 99999, 50000}}},
      {"exact multiple", 2 * 65536, true, 8, 65536, {{0, 65535, 0}, {65536, 131071, 65536}}},
      {"tiny file", 10, true, 4, 65536, {{0, 9, 0}}},
      {"single stream", 5000000, false, 16, 65536, {{0, 4999999, 0}}},
      {"empty file", 0, true, 8, 65536, {}},
      {"unknown size", std::nullopt, false, 8, 65536, {{0, std::nullopt, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmented::initialPlan(c.total, c.ranged, c.connections, c.minSeg), c.want) << c.name;
  }
}

// Near the top of int64_t, rounding up by adding the minimum, or multiplying an index by the
// total, would overflow. Checking that neighbours touch catches a wrapped value anywhere in the
// plan.
TEST(InitialPlan, HugeSizeTilesWithoutOverflow) {
  auto plan = segmented::initialPlan(kMax, true, 64, 65536);
  ASSERT_EQ(plan.size(), 64u);
  EXPECT_EQ(plan.front().start, 0);
  for (size_t i = 1; i < plan.size(); ++i) EXPECT_EQ(plan[i].start, *plan[i - 1].end + 1);
  // Ends are inclusive, so the last byte of a file of kMax bytes is kMax - 1.
  EXPECT_EQ(*plan.back().end, kMax - 1);
}

TEST(ReplyDecision, Cases) {
  using segmented::ReplyInput;
  const int64_t T = 1000;
  // ranged, status, content range, length, seg start, seg end, seg current, segments
  struct Want {
    ReplyVerdict verdict;
    // Offset in the file of the first byte of the reply's body. It can lie before the segment's
    // current byte: a whole-file 200 after 300 bytes of progress still starts at 0, and the bytes
    // already present have to be skipped.
    int64_t bodyStart;
    bool fullBody;
    bool openEnded;
    // Inclusive end taken from the reply's length when the size was unknown before: 5000 bytes
    // give 4999, and an empty file gives -1, which is a valid answer and differs from nullopt.
    std::optional<int64_t> learnedEnd;
    std::optional<int64_t> announcedEnd = std::nullopt;  // checked when given
  };
  struct Case {
    const char* name;
    ReplyInput in;
    Want want;
  };
  auto allow = [](int64_t bodyStart, bool fullBody = false, bool openEnded = false,
                  std::optional<int64_t> learnedEnd = std::nullopt) {
    return Want{ReplyVerdict::allow, bodyStart, fullBody, openEnded, learnedEnd};
  };
  const Want reject{ReplyVerdict::reject, 0, false, false, std::nullopt};
  // The verdict for a 200 to a ranged request whose body cannot stand in for the segment. It is
  // kept apart from reject because the server answered properly but ignored the range. A 200 is
  // usable here just for a plan of one segment from byte 0 whose length is the known total or is
  // not given.
  const Want notHonored{ReplyVerdict::rangeNotHonored, 0, false, false, std::nullopt};
  auto ranged = [&](long status, std::optional<std::string> cr, int64_t len, int64_t start,
                    int64_t end, int64_t current, size_t count) {
    return ReplyInput{true, status, std::move(cr), len, start, end, current, T, count};
  };
  // A request without a range starts at byte 0 and is the sole segment, so start, current and the
  // segment count are fixed here.
  auto single = [](long status, int64_t len, std::optional<int64_t> end,
                   std::optional<int64_t> total) {
    return ReplyInput{false, status, std::nullopt, len, 0, end, 0, total, 1};
  };
  const std::vector<Case> cases = {
      {"206 at current", ranged(206, "bytes 500-999/1000", 500, 500, 999, 500, 2), allow(500)},
      {"206 resumed mid-segment", ranged(206, "bytes 700-999/1000", 300, 500, 999, 700, 2),
       allow(700)},
      {"206 star total", ranged(206, "bytes 500-999/*", 500, 500, 999, 500, 2), allow(500)},
      {"206 shorter than asked",
       ranged(206, "bytes 500-599/1000", 100, 500, 999, 500, 2),
       {ReplyVerdict::allow, 500, false, false, std::nullopt, 599}},
      {"206 ending before its start", ranged(206, "bytes 500-400/1000", 0, 500, 999, 500, 2),
       reject},
      {"206 wrong start", ranged(206, "bytes 400-999/1000", 600, 500, 999, 500, 2), reject},
      {"206 other total", ranged(206, "bytes 500-999/2000", 500, 500, 999, 500, 2), reject},
      {"206 unreadable total", ranged(206, "bytes 500-999/abc", 500, 500, 999, 500, 2), reject},
      {"206 without Content-Range", ranged(206, std::nullopt, 500, 500, 999, 500, 2), reject},
      {"200 past byte 0", ranged(200, std::nullopt, 1000, 500, 999, 500, 2), notHonored},
      {"200 whole file, one segment", ranged(200, std::nullopt, 1000, 0, 999, 0, 1),
       allow(0, true)},
      {"200 after progress is placed from 0", ranged(200, std::nullopt, 1000, 0, 999, 300, 1),
       allow(0, true)},
      {"200 whole file, two segments", ranged(200, std::nullopt, 1000, 0, 499, 0, 2), notHonored},
      {"200 longer than the file", ranged(200, std::nullopt, 1500, 0, 999, 0, 1), notHonored},
      {"200 as long as a segment of a changed file", ranged(200, std::nullopt, 500, 0, 499, 0, 2),
       notHonored},
      {"200 unknown length, one segment", ranged(200, std::nullopt, -1, 0, 999, 0, 1),
       allow(0, true, true)},
      {"200 unknown length, two segments", ranged(200, std::nullopt, -1, 0, 499, 0, 2), notHonored},
      {"503", ranged(503, std::nullopt, 10, 0, 499, 0, 2), reject},
      {"not HTTP", ranged(0, std::nullopt, -1, 0, 499, 0, 2), reject},
      {"single: 200 of the known size", single(200, 1000, 999, T), allow(0)},
      {"single: 200 longer than known", single(200, 1200, 999, T), reject},
      {"single: 200 shorter than known", single(200, 800, 999, T), reject},
      {"single: 204 unknown length", single(204, -1, 999, T), allow(0, false, true)},
      {"single: learns the size", single(200, 5000, std::nullopt, std::nullopt),
       allow(0, false, false, 4999)},
      {"single: learns an empty file", single(200, 0, std::nullopt, std::nullopt),
       allow(0, false, false, -1)},
      {"single: streams an unknown size", single(200, -1, std::nullopt, std::nullopt),
       allow(0, false, true)},
      {"single: 404", single(404, 10, 999, T), reject},
      {"single: 304", single(304, 0, 999, T), reject},
      {"single: 199", single(199, 0, 999, T), reject},
  };
  for (const Case& c : cases) {
    auto d = segmented::decideReply(c.in);
    EXPECT_EQ(d.verdict, c.want.verdict) << c.name;
    // For the other verdicts the remaining fields mean nothing, so the zeros in reject and
    // notHonored are not compared.
    if (d.verdict != ReplyVerdict::allow) continue;
    EXPECT_EQ(d.bodyStart, c.want.bodyStart) << c.name;
    EXPECT_EQ(d.fullBody, c.want.fullBody) << c.name;
    EXPECT_EQ(d.openEnded, c.want.openEnded) << c.name;
    EXPECT_EQ(d.learnedEnd, c.want.learnedEnd) << c.name;
    // One row states this: a 206 for 500-599 where 500-999 was asked is accepted, but the end it
    // announces, 599, must be reported so that the rest can still be fetched.
    if (c.want.announcedEnd) {
      EXPECT_EQ(d.announcedEnd, c.want.announcedEnd) << c.name;
    }
  }
}

TEST(RetryAfter, Cases) {
  struct Case {
    const char* text;
    double want;
  };
  // Spaces and tabs around the number are dropped and the result is held between 0 and 120
  // seconds. The whole text must be a number: "12abc" gives 0 and not 12, and a date gives 0 as
  // well, which leaves the wait to the normal backoff.
  for (const Case& c : std::initializer_list<Case>{
           {"30", 30},
           {" \t7\t ", 7},
           {"1.5", 1.5},
           {"500", 120},
           {"-5", 0},
           {"nan", 0},
           {"inf", 120},
           {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
           {"12abc", 0},
           {"1,5", 0},
           {"", 0},
           {"   ", 0},
       }) {
    EXPECT_DOUBLE_EQ(segmented::parseRetryAfter(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Backoff, DoublesWithJitterUpToEightSeconds) {
  // The fixed seed makes the jitter the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  // The base is 0.4 s doubled for each further retry and capped at 8 s: the fifth retry gives 6.4,
  // the sixth would give 12.8 and gets 8.
  const double bases[] = {0.4, 0.8, 1.6, 3.2, 6.4, 8.0, 8.0};
  for (int64_t retries = 1; retries <= 7; ++retries) {
    for (int i = 0; i < 200; ++i) {
      double d = segmented::backoffDelay(retries, 0, rng);
      double base = bases[retries - 1];
      EXPECT_GE(d, 0.8 * base) << retries;
      EXPECT_LE(d, 1.2 * base) << retries;
    }
  }
  // A huge retry count must reach the cap without the doubling overflowing. The bound is the cap
  // with full jitter, 8 * 1.2 = 9.6.
  EXPECT_LE(segmented::backoffDelay(1000000, 0, rng), 9.6);
  // A longer server delay is used as it stands, without jitter.
  EXPECT_DOUBLE_EQ(segmented::backoffDelay(1, 30, rng), 30);
  // A server delay shorter than the backoff does not add to it, so the bound stays 9.6.
  EXPECT_LE(segmented::backoffDelay(6, 0.5, rng), 9.6);
}

TEST(CapacityLimits, BusyReplyTimeoutAndRaise) {
  // 6 of 8 busy when the 503 came, 5 after it gave its lane back.
  EXPECT_EQ(segmented::limitAfterBusyReply(8, 5), 5);
  // A busy reply takes at least one lane off even when more requests are running than the limit
  // allows: the smaller of 3 - 1 and 5 is 2. The result does not go below 1, or the transfer could
  // not go on.
  EXPECT_EQ(segmented::limitAfterBusyReply(3, 5), 2);
  EXPECT_EQ(segmented::limitAfterBusyReply(1, 0), 1);
  EXPECT_EQ(segmented::limitAfterBusyReply(8, 0), 1);
  EXPECT_EQ(segmented::limitAfterCapacity(6, 4), 4);
  // Unlike a busy reply, this keeps the limit when it is already at or below the number of
  // requests that work.
  EXPECT_EQ(segmented::limitAfterCapacity(2, 4), 2);
  EXPECT_EQ(segmented::limitAfterCapacity(6, 0), 1);

  const SteadyTime t0 = SteadyTime{} + 1000h;
  struct Case {
    int64_t limit, lanes;
    std::optional<SteadyTime> lastThrottle;
    SteadyTime now;
    bool want;
  };
  // The wait must be longer than 15 s, so exactly 15 s is not enough and the next 250 ms tick is.
  // Without an earlier throttling there is no wait, and a limit equal to the number of lanes is
  // not raised.
  for (const Case& c : std::initializer_list<Case>{
           {3, 8, t0, t0 + 15s, false},
           {3, 8, t0, t0 + 15250ms, true},
           {7, 8, t0, t0 + 1h, true},
           {8, 8, t0, t0 + 1h, false},
           {3, 8, std::nullopt, t0, true},
           {8, 8, std::nullopt, t0, false},
       }) {
    EXPECT_EQ(segmented::shouldRaiseLimit(c.limit, c.lanes, c.lastThrottle, c.now), c.want);
  }
}

TEST(CapacityLimits, ClimbsOneLaneEveryFifteenQuietSeconds) {
  // 3 of 8 after a 429; the tick runs every 250 ms.
  const SteadyTime t0 = SteadyTime{} + 1000h;
  int64_t limit = 3;
  std::optional<SteadyTime> last = t0;
  std::vector<std::pair<SteadyTime, int64_t>> raises;
  for (SteadyTime now = t0; now <= t0 + 120s; now += 250ms) {
    if (now == t0 + 40s) last = now;  // a new throttling restarts the wait
    if (segmented::shouldRaiseLimit(limit, 8, last, now)) {
      ++limit;
      // A raise restarts the wait just as a throttling does. Without this the limit would climb on
      // each tick once 15 s had passed.
      last = now;
      raises.emplace_back(now, limit);
    }
  }
  // Raises come at 15.25, 30.5, 55.25, 70.5 and 85.75 s. The throttling at 40 s moves the third
  // one from 45.75 to 55.25, and at 8 of 8 lanes the climbing ends although the loop runs to 120
  // s.
  ASSERT_EQ(raises.size(), 5u);
  EXPECT_EQ(raises[0], std::make_pair(t0 + 15250ms, int64_t{4}));
  EXPECT_EQ(raises[1], std::make_pair(t0 + 30500ms, int64_t{5}));
  EXPECT_EQ(raises[2], std::make_pair(t0 + 55250ms, int64_t{6}));
  EXPECT_EQ(raises[4].second, 8);
}

// Builds a segment with a request under way, since a set task is what marks it as running. A
// responseAt of nullopt means that the request still waits for its reply.
Segment running(SteadyTime startedAt, std::optional<SteadyTime> responseAt, int64_t start = 0,
                int64_t end = 0) {
  Segment s;
  s.start = s.current = s.written = start;
  s.end = end;
  s.task = 1;
  s.startedAt = startedAt;
  s.responseAt = responseAt;
  return s;
}

TEST(Shedding, ThresholdAndSelection) {
  using std::chrono::duration_cast;
  using D = SteadyClock::duration;
  // The threshold is eight times the median wait, but at least 4 s: 8 * 300 ms is 2.4 s and
  // becomes 4 s. With an even count the upper middle value is taken, so 1 s and 2 s give 16 s, and
  // the unsorted four give 8 * 3 s.
  EXPECT_EQ(segmented::shedThreshold({200ms, 300ms, 400ms}), duration_cast<D>(4s));
  EXPECT_EQ(segmented::shedThreshold({1s, 2s}), duration_cast<D>(16s));
  EXPECT_EQ(segmented::shedThreshold({2s, 1s, 3s, 4s}), duration_cast<D>(24s));

  const SteadyTime t0 = SteadyTime{} + 1000h;
  // The three answered requests waited 300 ms in the median, which makes the threshold 4 s at the
  // time t0 + 5s used below.
  std::vector<Segment> segs = {
      running(t0, t0 + 200ms),
      running(t0, t0 + 300ms),
      running(t0, t0 + 400ms),
      running(t0, std::nullopt),       // waited 5 s: shed
      running(t0 + 2s, std::nullopt),  // waited 3 s: kept
      running(t0, std::nullopt),       // already shedding
      Segment{},                       // idle
  };
  segs[5].shedding = true;
  EXPECT_EQ(segmented::shedSelection(segs, t0 + 5s), std::vector<size_t>{3});
  // Nothing streams: nothing to compare with.
  std::vector<Segment> waiting = {running(t0, std::nullopt), running(t0, std::nullopt)};
  EXPECT_TRUE(segmented::shedSelection(waiting, t0 + 1h).empty());
}

TEST(PickVictim, SplitCases) {
  const int64_t minSeg = MiB;
  const SteadyTime t0 = SteadyTime{} + 1000h;
  const SteadyTime now = t0 + 2s;
  // The request has run for now - startedAt, so runBytes over that time is its own rate: 2000
  // bytes since t0 are 1000 B/s. Segments started at now have no rate yet.
  auto seg = [&](int64_t start, int64_t end, int64_t runBytes, SteadyTime startedAt) {
    Segment s = running(startedAt, startedAt, start, end);
    s.runBytes = runBytes;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<Segment> segs;
    // Speed of the whole transfer, which is divided by the number of running segments to get the
    // average lane: 4000 over two segments is 2000 B/s.
    double ewma;
    std::optional<segmented::Victim> want;
  };
  // Its request is still set, but current is one past the end, so nothing is left to split.
  Segment done = seg(0, 99, 0, t0);
  done.current = 100;
  Segment idle = seg(0, 100 * MiB, 0, t0);
  idle.task.reset();
  Segment hedged = seg(0, 10 * MiB - 1, 2000, t0);
  hedged.hedge = 9;
  Segment heldBack = seg(0, 10 * MiB - 1, 2000, t0);
  heldBack.heldBack = true;
  // The victim keeps remaining * rate / (rate + average), and both parts must have at least
  // minSeg. For the slowest of two, 4 MiB at 500 B/s against an average of 1250 gives 4194304 *
  // 500 / 1750 = 1198372. The victim is the segment expected to finish last, not the longest one.
  const std::vector<Case> cases = {
      {"victim at the average rate keeps half",
       {seg(0, 10 * MiB - 1, 2000, t0)},
       1000,
       segmented::Victim{0, 5 * MiB}},
      {"victim three times faster keeps three quarters",
       {seg(0, 10 * MiB - 1, 12000, t0), seg(10 * MiB, 11 * MiB, 4000, t0)},
       4000,
       segmented::Victim{0, 10 * MiB * 3 / 4}},
      {"too short to split", {seg(0, 2 * MiB - 2, 2000, t0)}, 1000, std::nullopt},
      {"just long enough", {seg(0, 2 * MiB - 1, 2000, t0)}, 1000, segmented::Victim{0, MiB}},
      {"before the first sample: half",
       {seg(0, 10 * MiB - 1, 0, now)},
       0,
       segmented::Victim{0, 5 * MiB}},
      {"slowest expected finish wins",
       {seg(0, 4 * MiB - 1, 4000, t0), seg(4 * MiB, 8 * MiB - 1, 1000, t0)},
       2500,
       segmented::Victim{1, 1198372}},
      {"equal scores: the earlier one",
       {seg(0, 4 * MiB - 1, 0, now), seg(4 * MiB, 8 * MiB - 1, 0, now)},
       0,
       segmented::Victim{0, 2 * MiB}},
      {"complete and idle segments never split", {done, idle}, 1000, std::nullopt},
      {"nothing runs", {}, 1000, std::nullopt},
      {"a victim faster than the average still leaves the minimum",
       {seg(0, 3 * MiB - 1, 2000, t0)},
       1,
       segmented::Victim{0, 2 * MiB}},
      {"a hedged segment has its second request already", {hedged}, 1000, std::nullopt},
      // What the network already carries past the new end is lost at the stop.
      {"a tail the victim fetches within half a second stays with it",
       {seg(0, 3 * MiB - 1, 100 * MiB, t0)},
       1,
       std::nullopt},
      {"a young request's own rate counts for that",
       {seg(0, 10 * MiB - 1, 8 * MiB, now - 100ms)},
       0,
       std::nullopt},
      {"a request we hold back is no victim", {heldBack}, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmented::pickVictim(c.segs, c.ewma, minSeg, now), c.want) << c.name;
  }
}

TEST(PickVictim, PartsFinishTogetherAtMeasuredRates) {
  const SteadyTime t0 = SteadyTime{} + 1000h;
  Segment s = running(t0, t0, 0, 100 * MiB - 1);
  s.runBytes = 6000;  // 3000 B/s over 2 s
  // One segment runs, so the average is the full 2000 B/s. The victim keeps 3000 / 5000 of 100
  // MiB, which is 60 MiB, and both parts then need about 20972 s.
  auto v = segmented::pickVictim({s}, 2000, MiB, t0 + 2s);
  ASSERT_TRUE(v);
  // keep / victim rate == (remaining - keep) / average
  EXPECT_NEAR(static_cast<double>(v->keep) / 3000, static_cast<double>(100 * MiB - v->keep) / 2000,
              1e-3);
}

// The lane's share is 400000 B/s, a quarter of it 100000 B/s.
TEST(Pace, TricklingOnlyAfterThreeSlowSeconds) {
  const SteadyTime t0 = SteadyTime{} + 1000h;
  struct Case {
    const char* name;
    SteadyClock::duration window;
    int64_t bytes;
    double laneShare;
    segmented::Pace want;
  };
  const Case cases[] = {
      {"too short a window", 900ms, 0, 400000, segmented::Pace::watching},
      {"slow, but not for long yet", 2s, 1000, 400000, segmented::Pace::watching},
      {"slow for three seconds", 3s, 1000, 400000, segmented::Pace::trickling},
      {"a quarter of the share is enough", 3s, 300000, 400000, segmented::Pace::steady},
      {"just below a quarter", 3s, 299999, 400000, segmented::Pace::trickling},
      {"nothing to compare with yet", 5s, 0, 0, segmented::Pace::steady},
  };
  for (const Case& c : cases) {
    Segment s = running(t0, t0, 0, 10 * MiB);
    s.paceSince = t0;
    // Bytes count from paceFrom and not from the start of the segment. Were the 5000 included, the
    // row with 299999 bytes would pass the quarter and come out as steady.
    s.paceFrom = 5000;
    s.current = 5000 + c.bytes;
    EXPECT_EQ(segmented::pace(s, c.laneShare, t0 + c.window), c.want) << c.name;
  }
}

TEST(SpeedMeter, Samples) {
  const SteadyTime t0 = SteadyTime{} + 1000h;
  SpeedMeter m(0, t0);
  EXPECT_DOUBLE_EQ(m.sample(1000, t0 + 1s), 1000);
  // Too close to the last sample: ignored.
  EXPECT_DOUBLE_EQ(m.sample(999999, t0 + 1030ms), 1000);
  EXPECT_EQ(m.lastBytes, 1000);
  // The new rate has a weight of one quarter. Since the ignored sample did not move lastBytes, the
  // rate is 2000 bytes over a full second, and 0.75 * 1000 + 0.25 * 2000 = 1250.
  EXPECT_DOUBLE_EQ(m.sample(3000, t0 + 2s), 1250);
  // A restart makes the count fall: the average may go negative, the report never does.
  EXPECT_DOUBLE_EQ(m.sample(-20000, t0 + 3s), 0);
  EXPECT_LT(m.ewma, 0);
  // After an exact zero the next sample starts the average again.
  SpeedMeter z(0, t0);
  EXPECT_DOUBLE_EQ(z.sample(0, t0 + 1s), 0);
  // An average of zero counts as not started, so the result is 500 and not a quarter of it.
  EXPECT_DOUBLE_EQ(z.sample(500, t0 + 2s), 500);
}

TEST(HostLimits, RemembersPerHostWithoutRegardToCase) {
  HostLimits::clearForTesting();
  EXPECT_FALSE(HostLimits::get("example.com"));
  HostLimits::set("Example.COM", 5);
  EXPECT_EQ(HostLimits::get("example.com"), 5);
  HostLimits::set("example.com", 3);
  EXPECT_EQ(HostLimits::get("EXAMPLE.com"), 3);
  EXPECT_FALSE(HostLimits::get("other.example"));
  // An empty host name is not stored, so transfers without a host cannot share a limit by
  // accident.
  HostLimits::set("", 2);
  EXPECT_FALSE(HostLimits::get(""));
  HostLimits::forget("example.com");
  EXPECT_FALSE(HostLimits::get("example.com"));
  HostLimits::clearForTesting();
}

TEST(ExhaustedReason, Texts) {
  NetError reset{56, false, false, "Recv failure: Connection reset by peer"};
  EXPECT_EQ(segmented::exhaustedReason(404, std::nullopt), "HTTP 404");
  // A status wins over a network error. The error's text is used when the status is 0 or negative,
  // and the fixed text when there is neither.
  EXPECT_EQ(segmented::exhaustedReason(503, reset), "HTTP 503");
  EXPECT_EQ(segmented::exhaustedReason(0, reset), reset.text);
  EXPECT_EQ(segmented::exhaustedReason(-1, reset), reset.text);
  EXPECT_EQ(segmented::exhaustedReason(0, std::nullopt), "connection closed early");
}

}  // namespace
}  // namespace zelto
