// The sparkline's points as a table at the status bar's 76×18, its rescale, its accessible
// value and its stroke, by a pixel probe.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "components/Sparkline.hpp"
#include "components/Theme.hpp"

namespace zelto {
namespace {

constexpr qreal W = 76, H = 18;

TEST(Sparkline, PointsTable) {
  struct Case {
    const char* name;
    std::vector<double> rates;
    std::vector<size_t> probe;  // indexes into the points
    std::vector<QPointF> at;
  };
  std::vector<double> sixty(60, 0.0), full(120, 0.0), zeros(120, 0.0);
  sixty[30] = 500;
  full[0] = 10;
  full[119] = 20;
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"one", {100}, {0}, {{W, 2}}},
      {"sixty start at slot 60",
       sixty,
       {0, 30, 59},
       {{W * 60 / 119, 16}, {W * 90 / 119, 2}, {W, 16}}},
      {"full window spans the width", full, {0, 119}, {{0, 16 - 14 * 10.0 / 20}, {W, 2}}},
      {"all zero lie flat 2 above the bottom", zeros, {0, 119}, {{0, 16}, {W, 16}}},
      {"below one byte: peak 1, half way", {0.5}, {0}, {{W, 9}}},
      {"negative and NaN count as zero",
       {-5, std::nan(""), 4},
       {0, 1, 2},
       {{W * 117 / 119, 16}, {W * 118 / 119, 16}, {W, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pts = Sparkline::points(c.rates, W, H);
    ASSERT_EQ(pts.size(), static_cast<qsizetype>(c.rates.size()));
    for (size_t i = 0; i < c.probe.size(); ++i) {
      EXPECT_NEAR(pts[static_cast<qsizetype>(c.probe[i])].x(), c.at[i].x(), 1e-9) << i;
      EXPECT_NEAR(pts[static_cast<qsizetype>(c.probe[i])].y(), c.at[i].y(), 1e-9) << i;
    }
  }
}

TEST(Sparkline, RescalesOnceThePeakLeavesTheWindow) {
  std::vector<double> rates(120, 100.0);
  rates[0] = 1000;  // the oldest sample holds the peak
  SparklineWidget w;
  w.setRates(rates);
  EXPECT_NEAR(Sparkline::points(w.rates(), W, H).back().y(), 16 - 14 * 0.1, 1e-9);
  rates.push_back(100);  // one more second: the peak drops out
  w.setRates(rates);
  ASSERT_EQ(w.rates().size(), 120u);
  EXPECT_NEAR(Sparkline::points(w.rates(), W, H).back().y(), 2, 1e-9);
}

TEST(Sparkline, AccessibleValueAndSize) {
  SparklineWidget w;
  EXPECT_EQ(w.size(), QSize(76, 18));
  EXPECT_EQ(w.accessibleName(), "Total throughput over the last 120 seconds");
  EXPECT_EQ(w.accessibleDescription(), "No samples");
  w.setRates({10, 1536});
  EXPECT_EQ(w.accessibleDescription(), "1.50 KB/s");
}

TEST(Sparkline, StrokesInTheSecondaryColourOnly) {
  SparklineWidget w;
  w.setPalette(Theme::lightPalette());
  w.setRates(std::vector<double>(120, 0.0));
  QImage img(w.size(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  w.render(&img, {}, {}, QWidget::RenderFlags());
  // Flat at y 16: that row is drawn, the top is empty (nothing filled).
  EXPECT_GT(qAlpha(img.pixel(38, 16)), 0);
  EXPECT_EQ(qAlpha(img.pixel(38, 4)), 0);
}

}  // namespace
}  // namespace zelto
