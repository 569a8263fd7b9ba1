/*
 * Checks how the bridge turns changes to the model and its items into Qt signals. Each test
 * attaches signal spies, changes an item, the model or the manager, then drains the Qt event
 * queue, since changes are gathered during a turn and delivered later as one ChangeSet. Counts
 * taken before and after draining tell immediate delivery from posted delivery.
 */
#include "bridge/AppModelQt.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "AppFixture.hpp"
#include "QtWait.hpp"

namespace zelto {
namespace {

using Field = DownloadItem::Field;

class AppModelQtTest : public test::AppFixture {
 protected:
  // The item is added and the loop run before the bridge exists, so the bridge starts with one
  // listed item and the spies see none of that setup.
  void SetUp() override {
    makeModel();
    item = addItem("https://h.test/a.bin", false);
    loop.runPending();
    bridge = std::make_unique<AppModelQt>(*model);
  }
  void TearDown() override {
    // The bridge was built on the fixture's model, so it has to go before the base class tears
    // down.
    bridge.reset();
    AppFixture::TearDown();
  }

  DownloadManager::ItemPtr item;
  std::unique_ptr<AppModelQt> bridge;
};

TEST_F(AppModelQtTest, CoalescesOneTurnOfProgressIntoOneFlush) {
  QSignalSpy flushes(bridge.get(), &AppModelQt::flushed);
  for (int i = 1; i <= 100; ++i) {
    item->setReceivedBytes(i * 1000);
    item->setBytesPerSecond(i * 10.0);
    // The sizes cycle 1, 2, 3, 0 and the last pass (i = 100) leaves 0 segments; the segments bit
    // is still expected, as the mask records that a field changed during the turn.
    item->mutateSegments([i](std::vector<SegmentSnapshot>& s) { s.resize(i % 4); });
  }
  EXPECT_EQ(flushes.count(), 0) << "nothing is delivered inside the turn";
  test::drainEvents();
  ASSERT_EQ(flushes.count(), 1);
  auto changes = flushes.at(0).at(0).value<ChangeSet>();
  ASSERT_EQ(changes.items.count(item->id()), 1u);
  FieldMask mask = changes.items.at(item->id());
  for (Field f : {Field::receivedBytes, Field::bytesPerSecond, Field::segments}) {
    EXPECT_TRUE(mask & DownloadItem::bit(f)) << static_cast<int>(f);
  }
  EXPECT_FALSE(mask & DownloadItem::bit(Field::filename));
  EXPECT_TRUE(changes.totalsChanged) << "a rate changed";
  EXPECT_FALSE(changes.listChanged);
}

TEST_F(AppModelQtTest, SignalsModelFieldsAndDerivedFlagsOnlyWhenTheyChange) {
  QSignalSpy flushes(bridge.get(), &AppModelQt::flushed);
  QSignalSpy search(bridge.get(), &AppModelQt::searchChanged);
  QSignalSpy terminating(bridge.get(), &AppModelQt::isTerminatingChanged);
  QSignalSpy canResume(bridge.get(), &AppModelQt::canResumeChanged);
  QSignalSpy hasCompleted(bridge.get(), &AppModelQt::hasCompletedChanged);

  bridge->setSearch("cafe");
  model->setSearch("cafe");  // equal: silent
  test::drainEvents();
  EXPECT_EQ(search.count(), 1);
  EXPECT_EQ(bridge->search(), "cafe");
  EXPECT_EQ(canResume.count(), 0) << "the paused item already enabled it";

  // This is the only item in the list, so completing it flips both flags at once: something is
  // completed, and nothing is left to resume.
  item->setStatus(DownloadStatus::completed);
  test::drainEvents();
  EXPECT_EQ(hasCompleted.count(), 1);
  EXPECT_EQ(canResume.count(), 1);
  EXPECT_FALSE(bridge->canResume());

  model->setTerminating(true);
  test::drainEvents();
  EXPECT_EQ(terminating.count(), 1);
  EXPECT_EQ(hasCompleted.count(), 1);
}

TEST_F(AppModelQtTest, FollowsItemsAddedAndRemovedAfterItStarted) {
  QSignalSpy flushes(bridge.get(), &AppModelQt::flushed);
  QSignalSpy active(bridge.get(), &AppModelQt::activeCountChanged);
  auto second = addItem("https://h.test/b.bin", false);
  test::drainEvents();
  ASSERT_GE(flushes.count(), 1);
  // Adding may take more than one flush, hence the lower bound above and the look at the last one.
  const auto appended = flushes.last().at(0).value<ChangeSet>();
  EXPECT_TRUE(appended.listChanged);
  EXPECT_EQ(appended.list.appended, std::vector<Uuid>{second->id()});
  EXPECT_FALSE(appended.list.reordered);

  flushes.clear();
  second->setStatus(DownloadStatus::downloading);
  test::drainEvents();
  ASSERT_EQ(flushes.count(), 1);
  EXPECT_TRUE(flushes.at(0).at(0).value<ChangeSet>().items.count(second->id()));
  EXPECT_EQ(active.count(), 1);
  EXPECT_EQ(bridge->activeCount(), 1);

  flushes.clear();
  manager->remove(*item, false);
  loop.runPending();
  test::drainEvents();
  ASSERT_EQ(manager->item(item->id()), nullptr);
  ASSERT_GE(flushes.count(), 1);
  EXPECT_EQ(flushes.first().at(0).value<ChangeSet>().list.removed, std::vector<Uuid>{item->id()});
  flushes.clear();
  // The fixture's own pointer keeps the item usable after the manager has dropped it.
  item->setFilename("gone.bin");  // no longer listed: not followed
  test::drainEvents();
  EXPECT_EQ(flushes.count(), 0);
}

TEST_F(AppModelQtTest, FlushNowDeliversAtOnceAndThePostedFlushStaysSilent) {
  QSignalSpy flushes(bridge.get(), &AppModelQt::flushed);
  item->setReceivedBytes(5);
  bridge->flushNow();
  EXPECT_EQ(flushes.count(), 1);
  // The change had already posted a flush; when it runs here it finds nothing left to deliver, so
  // the count stays at 1.
  test::drainEvents();
  EXPECT_EQ(flushes.count(), 1);
}

}  // namespace
}  // namespace zelto
