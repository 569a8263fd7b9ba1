// The one-second tick in virtual time, and the torrent upload limits with scripted runners.
#include <gtest/gtest.h>

#include "AppFixture.hpp"
#include "services/AppSettings.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
using std::chrono::milliseconds;
using std::chrono::seconds;

class AppModelTickTest : public test::AppFixture {
 protected:
  void SetUp() override { makeModel(); }
  // Each pass of the tick sets the badge once, even when the value is unchanged or none, so the
  // number of recorded values is the number of passes.
  size_t ticks() const { return badge.values.size(); }
};

TEST_F(AppModelTickTest, StartTwiceGivesOneLoopWhoseFirstPassRunsAtOnce) {
  model->start();
  // A second loop would show as two badge values per pass.
  model->start();
  EXPECT_TRUE(model->isStarted());
  EXPECT_EQ(ticks(), 0u);  // the first pass comes in its own turn
  loop.runPending();
  EXPECT_EQ(ticks(), 1u);
  // Passes fall at 1, 2 and 3 s; with the first one at 0 s that makes four.
  loop.advance(milliseconds(3500));
  EXPECT_EQ(ticks(), 4u);
  EXPECT_EQ(model->history().total().size(), 4u);
  // One sample per second of the wall clock as the tick sees it.
  EXPECT_DOUBLE_EQ(model->history().total()[3].date.sinceReferenceDate -
                       model->history().total()[0].date.sinceReferenceDate,
                   3);
}

TEST_F(AppModelTickTest, BadgeShowsTheActiveCountAndNoneAtZero) {
  model->start();
  loop.runPending();
  for (int n = 0; n < 3; ++n) addItem("https://h.test/" + std::to_string(n));
  ASSERT_EQ(manager->activeCount(), 3);
  loop.advance(seconds(1));
  manager->pauseAll();
  ASSERT_TRUE(waitFor([&] { return manager->activeCount() == 0; }));
  loop.advance(seconds(1));
  // One value per pass: nothing active at the start, three at 1 s, all stopped at 2 s. Zero is
  // passed on as nullopt, not as 0.
  EXPECT_EQ(badge.values, (std::vector<std::optional<int64_t>>{std::nullopt, 3, std::nullopt}));
}

TEST_F(AppModelTickTest, ASelectedItemClearedElsewhereLeavesTheSelectionAtOnce) {
  auto done = addItem("https://h.test/done", false);
  auto kept = addItem("https://h.test/kept", false);
  // Gives clearCompleted() something to clear; kept is paused and has to survive it.
  done->setStatus(S::completed);
  model->setSelection({done->id(), kept->id()});
  model->start();
  loop.runPending();
  int selectionNotes = 0;
  auto sub = model->subscribe([&](FieldMask m) {
    if (m & AppModel::bit(AppModel::Field::selection)) ++selectionNotes;
  });
  // No loop turn follows before the checks, so the selection is corrected within this call. That
  // is the first note, and the two ticks below add one each, making three.
  manager->clearCompleted();
  EXPECT_EQ(model->selection(), std::set<Uuid>{kept->id()});
  EXPECT_EQ(selectionNotes, 1);
  loop.advance(seconds(1));
  EXPECT_EQ(model->selection(), std::set<Uuid>{kept->id()});
  loop.advance(seconds(1));  // pruning is in place: it notifies every tick
  EXPECT_EQ(selectionNotes, 3);
}

TEST_F(AppModelTickTest, WatchClipboardReachesTheWatcherAtTheNextTick) {
  model->start();
  loop.runPending();
  EXPECT_FALSE(model->clipboard().wasEnabled());
  // The tick reads the setting, so the change has no effect on the watcher until a second has
  // passed.
  defaults.setBool(AppSettings::watchClipboard, true);
  EXPECT_FALSE(model->clipboard().wasEnabled());
  loop.advance(seconds(1));
  EXPECT_TRUE(model->clipboard().wasEnabled());
  // The tick before this one armed the watcher; a link already on the clipboard at that moment
  // would not have been offered.
  pasteboard.copy("https://new.test/file.zip");
  loop.advance(seconds(1));
  ASSERT_EQ(model->clipboard().links().size(), 1u);
  defaults.setBool(AppSettings::watchClipboard, false);
  loop.advance(seconds(1));
  EXPECT_TRUE(model->clipboard().links().empty());
  EXPECT_FALSE(model->clipboard().wasEnabled());
}

TEST_F(AppModelTickTest, ARunningTorrentKeepsTheLimitItWasFirstSeenWith) {
  model->start();
  loop.runPending();
  auto first = addItem("magnet:?xt=urn:btih:aaa");
  auto http = addItem("https://h.test/plain");
  ASSERT_TRUE(first->isActive());
  ASSERT_TRUE(http->isActive());
  // The tick records a limit for each running torrent it has not seen before, here the 64 in force
  // at the time.
  loop.advance(seconds(1));
  EXPECT_EQ(model->torrentUploadLimit(*first), 64);
  EXPECT_EQ(runner(0)->torrentOptions.uploadLimitKB, 64);

  // The new value reaches the manager at once, but first keeps its recorded 64. second, started
  // afterwards, is recorded with 128.
  model->setTorrentUploadLimit(128);
  EXPECT_EQ(manager->torrentUploadLimitKB(), 128);
  EXPECT_EQ(model->torrentUploadLimit(*first), 64);
  auto second = addItem("magnet:?xt=urn:btih:bbb");
  ASSERT_TRUE(second->isActive());
  loop.advance(seconds(1));
  EXPECT_EQ(model->torrentUploadLimit(*second), 128);
  // Runner 2 belongs to second, because the plain download took runner 1.
  EXPECT_EQ(runner(2)->torrentOptions.uploadLimitKB, 128);
  // A plain download gets no entry, and asking for its limit falls back to the manager's current
  // value.
  EXPECT_EQ(model->torrentUploadLimits().count(http->id()), 0u);
  EXPECT_EQ(model->torrentUploadLimit(*http), 128);

  manager->pause(*first);
  ASSERT_TRUE(waitFor([&] { return first->status() == S::paused; }));
  // Once paused, first reports the current limit even before a tick has run. The tick then drops
  // its entry, so a resumed torrent would be recorded afresh.
  EXPECT_EQ(model->torrentUploadLimit(*first), 128);
  loop.advance(seconds(1));
  EXPECT_EQ(model->torrentUploadLimits().count(first->id()), 0u);
  EXPECT_EQ(model->torrentUploadLimits().size(), 1u);
}

TEST_F(AppModelTickTest, UploadLimitIsClamped) {
  struct Case {
    int64_t given, stored;
  } cases[] = {{-5, 0}, {0, 0}, {250000, 100000}, {100000, 100000}, {77, 77}};
  // Values are held within 0 to 100000: -5 becomes 0 and 250000 becomes 100000. The saved state
  // below holds 77 because that case comes last.
  for (const auto& c : cases) {
    model->setTorrentUploadLimit(c.given);
    EXPECT_EQ(manager->torrentUploadLimitKB(), c.stored) << c.given;
  }
  EXPECT_EQ(state()["torrentUploadLimitKB"], 77);
}

}  // namespace
}  // namespace zelto
