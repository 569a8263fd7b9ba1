// The stepper and the elided label: what a user's step writes, what a refresh never writes,
// and outside text cut to its width but whole, and literal, in the tooltip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "components/ElidedLabel.hpp"
#include "components/Stepper.hpp"

namespace zelto {
namespace {

TEST(Stepper, OnlyAUserStepEmits) {
  Stepper s(1, 10);
  s.setCaption([](int64_t v) { return QStringLiteral("Simultaneous downloads: %1").arg(v); });
  QSignalSpy spy(&s, &Stepper::valueChanged);

  // A stored value out of range is shown as it is and written nowhere.
  s.setValue(20);
  EXPECT_EQ(s.captionLabel()->text(), "Simultaneous downloads: 20");
  EXPECT_FALSE(s.upButton()->isEnabled());
  EXPECT_TRUE(s.downButton()->isEnabled());
  EXPECT_EQ(spy.count(), 0);

  // The first step down lands inside the bounds.
  QTest::mouseClick(s.downButton(), Qt::LeftButton);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toLongLong(), 10);

  s.setValue(1);
  EXPECT_FALSE(s.downButton()->isEnabled());
  s.stepDown();
  EXPECT_EQ(spy.count(), 0);
  QTest::mouseClick(s.upButton(), Qt::LeftButton);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toLongLong(), 2);
  EXPECT_EQ(s.value(), 2);

  s.setEnabled(false);
  s.stepUp();
  EXPECT_EQ(spy.count(), 0);
}

// The buttons keep their place when the number loses a digit (64 down to 9) or gains one.
TEST(Stepper, ButtonsStayPutAsTheDigitsChange) {
  Stepper s(1, 64);
  s.setCaption([](int64_t v) { return QStringLiteral("%1 per download").arg(v); });
  s.setValue(64);
  static_cast<QWidget&>(s).show();  // its own show() refreshes the texts
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
  const int x = s.upButton()->x();
  for (int64_t v : {9, 1, 10, 64}) {
    s.setValue(v);
    QApplication::sendPostedEvents();  // the layout's pass
    EXPECT_EQ(s.upButton()->x(), x) << v;
  }
}

TEST(ElidedLabel, CutsInTheMiddleAndKeepsTheWholeText) {
  ElidedLabel l;
  const QString path = QStringLiteral("/home/someone/Downloads/") + QString(200, 'x') +
                       QStringLiteral("/last-folder");
  l.setText(path);
  l.resize(200, 20);
  QString shown = l.shownText();
  EXPECT_LT(shown.size(), path.size());
  EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/"))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("last-folder"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_EQ(l.fullText(), path);
  EXPECT_TRUE(l.toolTip().contains(path));

  l.resize(2000, 20);
  EXPECT_EQ(l.shownText(), path);

  // Markup in a name reads literally in the tooltip.
  l.setText(QStringLiteral("<b>x</b>"));
  EXPECT_TRUE(l.toolTip().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
  EXPECT_EQ(plainToolTip({}), QString());
}

// Qt shows a rich tooltip in a word-wrapped label that picks its own width, which broke a link
// at its slashes ("http://" / "127.0.0.1:18261/" / "vslow/d.bin"): plain tooltips stay on the
// lines their text has.
TEST(PlainToolTip, KeepsLinksAndPathsOnOneLine) {
  for (const QString& text : {QStringLiteral("http://127.0.0.1:18261/vslow/d.bin"),
                              QStringLiteral("/home/someone/Downloads/a folder/with a file.iso"),
                              QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef&dn=a b")}) {
    QLabel tip;
    tip.setWordWrap(true);
    tip.setText(plainToolTip(text));
    EXPECT_LT(tip.sizeHint().height(), 2 * tip.fontMetrics().height()) << text.toStdString();
  }
}

}  // namespace
}  // namespace zelto
