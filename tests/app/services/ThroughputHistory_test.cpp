// The per-second samples: elapsed-time rules, averages, sanitised rates, the window, series
// lifecycle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ManagerFixture.hpp"
#include "services/ThroughputHistory.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class ThroughputHistoryTest : public test::ManagerFixture {
 protected:
  std::unique_ptr<DownloadManager> m = makeWithoutStateFile();
  ThroughputHistory h;

  // A listed item in the given state, not driven by any runner.
  DownloadManager::ItemPtr item(S status, double rate = 0, double upload = 0) {
    auto i =
        m->add({.url = url("https://h.test/" + Uuid::random().text()), .startImmediately = false});
    i->setStatus(status);
    i->setBytesPerSecond(rate);
    i->setUploadBytesPerSecond(upload);
    return i;
  }
  void at(double seconds) { h.sample(*m, Date{seconds}); }
};

TEST_F(ThroughputHistoryTest, ElapsedTimeRules) {
  auto a = item(S::downloading);
  struct Step {
    double at, rate, average;
  } steps[] = {
      {100, 1000, 1000},          // the first sample counts one second
      {101, 3000, 4000.0 / 2},    // one second
      {106, 1000, 6000.0 / 4},    // five seconds late: two
      {105, 9000, 6000.0 / 4},    // the clock went back: none
      {105.5, 2000, 7000 / 4.5},  // half a second
  };
  for (const auto& s : steps) {
    a->setBytesPerSecond(s.rate);
    at(s.at);
    EXPECT_DOUBLE_EQ(h.average(*a), s.average) << s.at;
  }
}

TEST_F(ThroughputHistoryTest, AverageOfThreeSecondsThenTheStoredOneWhenCompleted) {
  auto a = item(S::downloading, 1000);
  for (double t : {10, 11, 12}) at(t);
  EXPECT_DOUBLE_EQ(h.average(*a), 1000);
  a->setAverageBytesPerSecond(777);
  a->setStatus(S::completed);
  EXPECT_DOUBLE_EQ(h.average(*a), 777);
  auto never = item(S::paused);
  never->setAverageBytesPerSecond(55);
  at(13);
  EXPECT_TRUE(h.samples(*never).empty());
  EXPECT_DOUBLE_EQ(h.average(*never), 55);
}

TEST_F(ThroughputHistoryTest, RatesAreSanitised) {
  auto neg = item(S::downloading, -5, -1);
  auto notANumber = item(S::downloading, nan, nan);
  auto infinite = item(S::downloading, inf, inf);
  at(1);
  for (const auto& i : {neg, notANumber, infinite}) {
    ASSERT_EQ(h.samples(*i).size(), 1u);
    EXPECT_EQ(h.samples(*i)[0].bytesPerSecond, 0);
    EXPECT_EQ(h.samples(*i)[0].uploadBytesPerSecond, 0);
  }
  // The total of an infinite rate is sampled as 0 too.
  ASSERT_EQ(h.total().size(), 1u);
  EXPECT_TRUE(std::isfinite(h.total()[0].bytesPerSecond));
  EXPECT_GE(h.total()[0].bytesPerSecond, 0);
  EXPECT_EQ(h.average(*neg), 0);
}

TEST_F(ThroughputHistoryTest, WindowOf120SamplesAnd120Seconds) {
  for (int t = 0; t < 130; ++t) at(1000 + t);
  ASSERT_EQ(h.total().size(), 120u);
  EXPECT_DOUBLE_EQ(
      h.total().back().date.sinceReferenceDate - h.total().front().date.sinceReferenceDate, 119);
  // A sample exactly 120 s old goes; after a long gap only the new one is left.
  at(1129 + 120);
  ASSERT_EQ(h.total().size(), 1u);
  // Half-second ticks: the count cap holds before the age does.
  for (int n = 0; n < 300; ++n) at(2000 + n * 0.5);
  EXPECT_EQ(h.total().size(), 120u);
}

TEST_F(ThroughputHistoryTest, SeriesLifecycle) {
  auto a = item(S::paused);
  at(1);
  EXPECT_TRUE(h.samples(*a).empty());
  a->setStatus(S::downloading);
  a->setBytesPerSecond(10);
  at(2);
  a->setStatus(S::paused);  // keeps its series, sampled at 0, totals frozen
  at(3);
  ASSERT_EQ(h.samples(*a).size(), 2u);
  EXPECT_EQ(h.samples(*a)[0].bytesPerSecond, 10);
  EXPECT_EQ(h.samples(*a)[1].bytesPerSecond, 0);
  EXPECT_DOUBLE_EQ(h.average(*a), 10);
  m->remove(*a, false);
  at(4);
  EXPECT_TRUE(h.samples(*a).empty());
  EXPECT_EQ(h.average(*a), a->averageBytesPerSecond());
}

TEST_F(ThroughputHistoryTest, EverySampleNotifiesOnce) {
  int heard = 0;
  FieldMask last = 0;
  auto sub = h.subscribe([&](FieldMask mask) {
    ++heard;
    last = mask;
  });
  at(5);
  at(5);  // same time: lastSample unchanged, the series still notify
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(last, fieldBit(ThroughputHistory::Field::total) |
                      fieldBit(ThroughputHistory::Field::items) |
                      fieldBit(ThroughputHistory::Field::totals));
}

}  // namespace
}  // namespace zelto
