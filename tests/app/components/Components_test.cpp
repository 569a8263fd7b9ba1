// The drawing components: segment-bar geometry as tables, the pill's styles and sizes, the
// theme by pixel probes in a light and a dark palette, the symbols and the frame clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "components/AnimationClock.hpp"
#include "components/Icons.hpp"
#include "components/SegmentBar.hpp"
#include "components/StatusPill.hpp"
#include "components/Theme.hpp"

namespace zelto {
namespace {

// The end is inclusive and current is the next byte to come: seg(0, 499, 500, true) holds all of
// its 500 bytes, and seg(500, 999, 500, true) holds none.
SegmentSnapshot seg(int64_t start, int64_t end, int64_t current, bool active) {
  return SegmentSnapshot{start, end, current, active, 0};
}

// The active flag follows from the status, not from the segments. A paused input can therefore
// carry a segment marked active, and the table checks that such a segment is still drawn as not
// running.
SegmentBarInput input(DownloadStatus status, int64_t total, double fraction,
                      std::vector<SegmentSnapshot> segments = {}) {
  SegmentBarInput in;
  in.status = status;
  in.total = total;
  in.fraction = fraction;
  in.active = isActive(status);
  in.segments = std::move(segments);
  return in;
}

using P = SegmentPrimitive;

// One row of the table. The expected list holds what lies on top of the track, in drawing order,
// so an empty list means that the bare track is shown.
struct BarCase {
  const char* name;
  SegmentBarInput in;
  bool large;
  bool reduceMotion;
  qreal dpr;
  std::vector<P> expected;
};

TEST(SegmentBarPrimitives, Table) {
  // With a width of 100 and a total of 1000, ten bytes make one unit: a segment from 500 with
  // current at 600 gives a fill at x 50, 10 wide. H is the small bar's height and HL the large
  // one's.
  const qreal W = 100, H = 6, HL = 28;
  const double t = 0;  // pulse 0.8 at phase 0
  // Fills come first, then the edge, then the hairlines, which keeps the separators visible over
  // the fills. The edge is clamped to stay in view: a start of 999 would put it at 99.9, but at
  // dpr 2 one device pixel is 0.5, so it moves back to 100 - 0.5 = 99.5. The hairline is not moved
  // and is one device pixel wide, 0.5.
  std::vector<BarCase> cases = {
      {"completed is all green, whatever its segments",
       input(DownloadStatus::completed, 1000, 1, {seg(0, 499, 100, true)}),
       false,
       false,
       1,
       {{QRectF(0, 0, W, H), {}, ColorRole::green, 1}}},
      {"paused at 0.3 without segments: one accent fill at 0.45",
       input(DownloadStatus::paused, 1000, 0.3),
       false,
       false,
       1,
       {{QRectF(0, 0, 30, H), {}, ColorRole::accent, 0.45}}},
      {"failed at 0.3: the fill in full red",
       input(DownloadStatus::failed, 1000, 0.3),
       false,
       false,
       1,
       {{QRectF(0, 0, 30, H), {}, ColorRole::red, 1}}},
      {"queued with nothing in: the track only",
       input(DownloadStatus::queued, 1000, 0),
       false,
       false,
       1,
       {}},
      {"a running segment with no bytes: its edge alone",
       input(DownloadStatus::downloading, 1000, 0, {seg(500, 999, 500, true)}),
       false,
       false,
       1,
       {{QRectF(50, 0, 1, H), {}, ColorRole::white, 0.8}}},
      {"a running segment all in: fill at 0.45, no edge",
       input(DownloadStatus::downloading, 1000, 0.5, {seg(0, 499, 500, true)}),
       false,
       false,
       1,
       {{QRectF(0, 0, 50, H), {}, ColorRole::accent, 0.45}}},
      {"an incomplete running segment: full accent and the edge after it",
       input(DownloadStatus::downloading, 1000, 0.2, {seg(0, 499, 200, true)}),
       false,
       false,
       1,
       {{QRectF(0, 0, 20, H), {}, ColorRole::accent, 1},
        {QRectF(20, 0, 1, H), {}, ColorRole::white, 0.8}}},
      {"a paused item's segments do not run",
       input(DownloadStatus::paused, 1000, 0.2, {seg(0, 499, 200, true)}),
       false,
       false,
       1,
       {{QRectF(0, 0, 20, H), {}, ColorRole::accent, 0.45}}},
      {"failed segments are red",
       input(DownloadStatus::failed, 1000, 0.2, {seg(0, 499, 200, false)}),
       false,
       false,
       1,
       {{QRectF(0, 0, 20, H), {}, ColorRole::red, 0.45}}},
      {"end below start: nothing, but its hairline in the large bar",
       input(DownloadStatus::downloading, 1000, 0, {seg(600, 599, 600, true)}),
       true,
       false,
       1,
       {{QRectF(60, 0, 1, HL), {}, ColorRole::windowBackground, 0.8}}},
      {"the edge stays one device pixel inside the end at dpr 2",
       input(DownloadStatus::downloading, 1000, 0, {seg(999, 1999, 999, true)}),
       true,
       false,
       2,
       {{QRectF(99.5, 0, 2, HL), {}, ColorRole::white, 0.8},
        {QRectF(99.9, 0, 0.5, HL), {}, ColorRole::windowBackground, 0.8}}},
      {"hairlines: none at start 0, one per later start, large only",
       input(DownloadStatus::paused, 1000, 0.2,
             {seg(0, 499, 100, false), seg(500, 999, 600, false)}),
       true,
       false,
       1,
       {{QRectF(0, 0, 10, HL), {}, ColorRole::accent, 0.45},
        {QRectF(50, 0, 10, HL), {}, ColorRole::accent, 0.45},
        {QRectF(50, 0, 1, HL), {}, ColorRole::windowBackground, 0.8}}},
      {"the small bar has no hairlines",
       input(DownloadStatus::paused, 1000, 0.2, {seg(500, 999, 600, false)}),
       false,
       false,
       1,
       {{QRectF(50, 0, 10, H), {}, ColorRole::accent, 0.45}}},
  };
  for (const BarCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = SegmentBar::primitives(c.in, W, c.large ? HL : H, c.large, c.reduceMotion, c.dpr, t);
    EXPECT_EQ(d.track, QRectF(0, 0, W, c.large ? HL : H));
    EXPECT_DOUBLE_EQ(d.radius, c.large ? 4 : 3);
    // Fatal on a mismatch, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(d.items.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      // Positions come from divisions by the total, so they are compared with a tolerance; heights
      // are passed through and must match exactly.
      EXPECT_NEAR(d.items[i].rect.x(), c.expected[i].rect.x(), 1e-9);
      EXPECT_NEAR(d.items[i].rect.width(), c.expected[i].rect.width(), 1e-9);
      EXPECT_EQ(d.items[i].rect.height(), c.expected[i].rect.height());
      EXPECT_EQ(d.items[i].colour, c.expected[i].colour);
      EXPECT_NEAR(d.items[i].opacity, c.expected[i].opacity, 1e-9);
    }
  }
}

// Stripes stand in for a fill when there are no segments to draw, whether the size is unknown or,
// as in the probing case, known.
TEST(SegmentBarPrimitives, StripesMoveUnlessMotionIsReduced) {
  const qreal W = 100, H = 6;
  struct Case {
    SegmentBarInput in;
    bool reduce;
    double t;
    // The x of the first stripe's top left corner. A sweep moves 24 units in 1.2 seconds, starting
    // from -24: at 0.6 that is 24 * 0.5 - 24 = -12, and at 0.3 it is 24 * 0.25 - 24 = -18. Reduced
    // motion holds it at -24 whatever the time.
    double firstX;
  };
  std::vector<Case> cases = {
      {input(DownloadStatus::downloading, 0, 0), true, 0.6, -24},   // unknown size, frozen
      {input(DownloadStatus::downloading, 0, 0), false, 0.6, -12},  // half a sweep
      {input(DownloadStatus::probing, 5000, 0), false, 0.3, -18},   // known size, no segments
  };
  for (const Case& c : cases) {
    auto d = SegmentBar::primitives(c.in, W, H, false, c.reduce, 1, c.t);
    ASSERT_FALSE(d.items.empty());
    const QPolygonF first = d.items.front().polygon;
    // The four corners run from top left to top right, bottom right and bottom left. The top side
    // is 12 wide and the bottom one is shifted 8 to the left, so its right corner lies at 12 - 8 =
    // 4 from firstX.
    ASSERT_EQ(first.size(), 4);
    EXPECT_NEAR(first[0].x(), c.firstX, 1e-9);
    EXPECT_NEAR(first[1].x(), c.firstX + 12, 1e-9);
    EXPECT_NEAR(first[2].x(), c.firstX + 4, 1e-9);
    EXPECT_NEAR(first[3].x(), c.firstX - 8, 1e-9);
    EXPECT_EQ(first[2].y(), H);
    // The two bounds together say that the last stripe is the final one that still fits up to W +
    // 24 = 124. From -12 in steps of 24 the last start is 108, as the next would be 132. One
    // stripe fewer could leave a gap at the right end, since the slanted sides reach back to the
    // left.
    EXPECT_LE(d.items.back().polygon[0].x(), W + 24);
    EXPECT_GT(d.items.back().polygon[0].x() + 24, W + 24);
    for (const auto& item : d.items) {
      EXPECT_EQ(item.colour, ColorRole::accent);
      EXPECT_DOUBLE_EQ(item.opacity, 0.45);
    }
  }
}

// The probes sit at the start, the quarter and the three quarters of a 1.2 second period, where
// the pulse is at its middle, its peak and its trough.
TEST(SegmentBarPrimitives, PulsePhases) {
  EXPECT_NEAR(SegmentBar::pulse(false, 0), 0.8, 1e-9);
  EXPECT_NEAR(SegmentBar::pulse(false, 0.3), 1.0, 1e-9);
  EXPECT_NEAR(SegmentBar::pulse(false, 0.9), 0.6, 1e-9);
  // A thousand periods on, the phase must be the same as at 0.3. The tolerance is wider because
  // the larger time leaves fewer digits for the fraction.
  EXPECT_NEAR(SegmentBar::pulse(false, 1.2 * 1000 + 0.3), 1.0, 1e-6);
  // Taken at the time where a moving pulse peaks at 1.0, so a reduced one that still moved would
  // be caught.
  EXPECT_DOUBLE_EQ(SegmentBar::pulse(true, 0.3), 0.8);
  // Just before the sweep wraps, the offset is close to 0 but still below it, about -0.0002.
  EXPECT_NEAR(SegmentBar::stripeOffset(false, 1.19999), 24 * (1.19999 / 1.2) - 24, 1e-9);
}

TEST(SegmentBarAccessibility, PercentTruncatesAndConnectionsFallBack) {
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = *Url::parse("https://h/a.iso");
  r.connections = 8;
  r.status = DownloadStatus::downloading;
  r.totalBytes = 1000;
  // 99.9 percent: rounding would announce 100 while a byte is still to come.
  r.receivedBytes = 999;
  DownloadItem item(r);
  item.setActiveConnections(3);
  EXPECT_EQ(SegmentBar::accessibleValue(item), "99 percent, 3 of 8 connections active");
  // A limit set on the item takes the place of the record's 8 connections in the spoken total.
  item.setConnectionLimit(4);
  EXPECT_EQ(SegmentBar::accessibleValue(item), "99 percent, 3 of 4 connections active");
}

TEST(StatusPillStyle, EveryStatusHasItsWordAndColour) {
  struct Row {
    DownloadStatus status;
    const char* label;
    ColorRole colour;
  };
  for (const Row& r :
       std::vector<Row>{{DownloadStatus::queued, "Queued", ColorRole::secondary},
                        {DownloadStatus::probing, "Connecting", ColorRole::accent},
                        {DownloadStatus::downloading, "Downloading", ColorRole::accent},
                        {DownloadStatus::paused, "Paused", ColorRole::secondary},
                        {DownloadStatus::completed, "Completed", ColorRole::green},
                        {DownloadStatus::failed, "Failed", ColorRole::red}}) {
    EXPECT_EQ(statusStyle(r.status).label, r.label);
    EXPECT_EQ(statusStyle(r.status).colour, r.colour);
    QFont f = Theme::font(FontRole::caption);
    QSize bare = StatusPill::sizeHint(f, r.status, false);
    QSize pill = StatusPill::sizeHint(f, r.status, true);
    // Measured with the same font as the hint, so the check holds for whatever font the machine
    // supplies. The padded form adds 14 to the width and 6 to the height, independent of the
    // label.
    EXPECT_EQ(bare.width(), 5 + 5 + QFontMetrics(f).horizontalAdvance(r.label));
    EXPECT_EQ(pill - bare, QSize(14, 6));
  }
}

QImage render(const QPalette& palette, const std::function<void(QPainter&)>& draw, QSize size) {
  QImage img(size, QImage::Format_ARGB32);
  // An opaque base under the drawing gives translucent colours a known background, which over()
  // needs to predict the pixel.
  img.fill(palette.color(QPalette::Base));
  QPainter p(&img);
  draw(p);
  return img;
}

// Blends c over the background, as the pixel should read.
QColor over(QColor c, QColor bg) {
  // Black at alpha 0.45 over white gives 0 * 0.45 + 1 * 0.55 = 0.55 in each channel. The result is
  // opaque, like the pixels it is compared with.
  const qreal a = c.alphaF();
  return QColor::fromRgbF(c.redF() * a + bg.redF() * (1 - a),
                          c.greenF() * a + bg.greenF() * (1 - a),
                          c.blueF() * a + bg.blueF() * (1 - a));
}

// Allows 3 steps of 255 per channel for rounding in the blend. The red check prints both colours
// in full, so a failure there shows the whole pair.
void expectNear(QColor actual, QColor expected) {
  EXPECT_NEAR(actual.red(), expected.red(), 3)
      << actual.name().toStdString() << " vs " << expected.name().toStdString();
  EXPECT_NEAR(actual.green(), expected.green(), 3);
  EXPECT_NEAR(actual.blue(), expected.blue(), 3);
}

// Each probe reads one pixel well inside the area it is about, away from antialiased borders and
// rounded ends.
TEST(ThemeProbes, AccentGreenRedAndSecondaryInLightAndDark) {
  struct Mode {
    QPalette palette;
    QColor accent, green, red;
  };
  for (const Mode& m :
       {Mode{Theme::lightPalette(), QColor("#007AFF"), QColor("#34C759"), QColor("#FF3B30")},
        Mode{Theme::darkPalette(), QColor("#0A84FF"), QColor("#30D158"), QColor("#FF453A")}}) {
    const QColor base = m.palette.color(QPalette::Base);
    // Bars: completed green, failed red, a running segment in the accent.
    auto bar = [&](SegmentBarInput in) {
      // Drawn with motion reduced and at time 0, so the picture does not depend on when the test
      // runs.
      return render(m.palette,
                    [&](QPainter& p) {
                      SegmentBar::paint(p, QRectF(0, 0, 100, 6),
                                        SegmentBar::primitives(in, 100, 6, false, true, 1, 0),
                                        m.palette);
                    },
                    {100, 6});
    };
    expectNear(bar(input(DownloadStatus::completed, 10, 1)).pixelColor(50, 3), m.green);
    // The fill reaches x 90, so the probe at 50 is inside it. A failed bar without segments uses
    // the full red, which is why no blending is expected.
    expectNear(bar(input(DownloadStatus::failed, 10, 0.9)).pixelColor(50, 3), m.red);
    // The segment has 60 of its 100 bytes and so fills up to x 60 in the full accent. A finished
    // segment would be drawn at 0.45 and miss the expected colour.
    expectNear(
        bar(input(DownloadStatus::downloading, 100, 0.5, {seg(0, 99, 60, true)})).pixelColor(30, 3),
        m.accent);
    // The quaternary track beyond the fill.
    expectNear(bar(input(DownloadStatus::paused, 10, 0.1)).pixelColor(80, 3),
               over(Theme::color(ColorRole::quaternary, m.palette), base));
    // Secondary: the queued pill's dot.
    QImage pill =
        render(m.palette,
               [&](QPainter& p) {
                 StatusPill::paint(p, QRect(0, 0, 120, 20), Theme::font(FontRole::caption),
                                   DownloadStatus::queued, false, m.palette, Qt::black);
               },
               {120, 20});
    expectNear(pill.pixelColor(2, 10), over(Theme::color(ColorRole::secondary, m.palette), base));
  }
}

TEST(Icons, EveryNamedSymbolRendersTinted) {
  for (const char* name : {"tray.full",
                           "arrow.down.circle",
                           "clock",
                           "pause.circle",
                           "checkmark.circle",
                           "exclamationmark.circle",
                           "film",
                           "waveform",
                           "archivebox",
                           "doc.text",
                           "externaldrive",
                           "photo",
                           "point.3.connected.trianglepath.dotted",
                           "doc",
                           "plus",
                           "doc.badge.arrow.up",
                           "play",
                           "pause",
                           "sidebar.right",
                           "arrow.clockwise",
                           "folder",
                           "arrow.up.forward.square",
                           "magnifyingglass",
                           "doc.on.clipboard"}) {
    SCOPED_TRACE(name);
    QPixmap pm = Icons::pixmap(name, 18, QColor(255, 0, 0), 2);
    ASSERT_FALSE(pm.isNull());
    // The size asked for is logical: 18 at a ratio of 2 makes 36 device pixels, while the size
    // independent of the device stays 18.
    EXPECT_EQ(pm.size(), QSize(36, 36));
    EXPECT_EQ(pm.deviceIndependentSize(), QSizeF(18, 18));
    QImage img = pm.toImage();
    bool inked = false;
    for (int y = 0; y < img.height() && !inked; ++y) {
      for (int x = 0; x < img.width(); ++x) {
        QColor c = img.pixelColor(x, y);
        // Skips the soft edges, where a low alpha makes the stored colour inexact. The first
        // nearly opaque pixel settles the tint, and the flag then ends the outer loop too.
        if (c.alpha() > 200) {
          EXPECT_EQ(c.rgb(), QColor(255, 0, 0).rgb());
          inked = true;
          break;
        }
      }
    }
    EXPECT_TRUE(inked);
  }
  // An unknown name yields a null pixmap, which is also why the loop above asserts on null before
  // it measures anything.
  EXPECT_TRUE(Icons::pixmap("no.such.symbol", 18, Qt::red, 1).isNull());
}

TEST(AnimationClockTest, RunsOnlyWhileSubscribed) {
  AnimationClock clock([] { return 0.0; });
  EXPECT_FALSE(clock.isRunning());
  // On the heap so that it can be deleted in the middle of the test while the clock lives on.
  auto* a = new QObject;
  QObject b;
  clock.subscribe(a);
  // A repeated subscription counts once: three calls leave two subscribers.
  clock.subscribe(a);
  clock.subscribe(&b);
  EXPECT_TRUE(clock.isRunning());
  EXPECT_EQ(clock.subscriberCount(), 2);
  clock.unsubscribe(&b);
  EXPECT_TRUE(clock.isRunning());
  // With b already gone, a is the last subscriber, so its destruction alone must stop the clock.
  delete a;  // leaves by itself
  EXPECT_FALSE(clock.isRunning());
}

// Paints a widget gets, counted.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // Returning false lets the event go on to the widget, so counting does not suppress the
    // painting.
    return false;
  }
};

TEST(SegmentBarWidgetTest, OnlyAMovingBarRepaintsOnFrames) {
  auto item = [](DownloadStatus status) {
    DownloadRecord r;
    r.id = Uuid::random();
    r.url = *Url::parse("https://h/a.iso");
    r.connections = 8;
    r.status = status;
    return std::make_shared<DownloadItem>(r);
  };
  AnimationClock clock([] { return 0.0; });
  MotionPreference motion;
  QWidget window;
  window.resize(200, 40);
  auto* moving =
      new SegmentBarWidget(item(DownloadStatus::downloading), false, clock, motion, &window);
  auto* still = new SegmentBarWidget(item(DownloadStatus::paused), false, clock, motion, &window);
  // The bars lie apart, at y 0 to 6 and 20 to 26, so a repaint of one does not touch the area of
  // the other.
  moving->setGeometry(0, 0, 200, 6);
  still->setGeometry(0, 20, 200, 6);
  PaintCounter movingPaints, stillPaints;
  moving->installEventFilter(&movingPaints);
  still->installEventFilter(&stillPaints);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QCoreApplication::processEvents();
  EXPECT_TRUE(clock.isRunning());
  // Showing the window paints both bars. Those paints are flushed first and then dropped from the
  // counts, leaving just what the frames cause.
  movingPaints.paints = stillPaints.paints = 0;
  for (int i = 0; i < 3; ++i) {
    // Frames are sent by hand, and the loop is turned after each because update() only schedules a
    // paint.
    Q_EMIT clock.frame();
    QCoreApplication::processEvents();
  }
  // A lower bound, as Qt may merge several update requests into one paint event.
  EXPECT_GE(movingPaints.paints, 1);
  EXPECT_EQ(stillPaints.paints, 0);
}

}  // namespace
}  // namespace zelto
