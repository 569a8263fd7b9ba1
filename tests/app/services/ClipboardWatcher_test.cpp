// The clipboard watcher over a sequence of copies and switches.
#include <gtest/gtest.h>

#include "AppFakes.hpp"
#include "ManagerFixture.hpp"
#include "services/ClipboardWatcher.hpp"

namespace zelto {
namespace {

// The manager is there to tell known links from new ones; the board is a fake whose count the
// watcher compares with its own.
class ClipboardWatcherTest : public test::ManagerFixture {
 protected:
  std::unique_ptr<DownloadManager> m = makeWithoutStateFile();
  test::FakePasteboard board;

  static std::vector<std::string> texts(const std::vector<Url>& links) {
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l.text());
    return out;
  }
};

TEST_F(ClipboardWatcherTest, Sequence) {
  auto known = m->add({.url = url("https://known.test/k"), .startImmediately = false});
  known->setStatus(DownloadStatus::completed);  // any state counts as known
  board.copy("https://early.test/x");
  ClipboardWatcher w(board);
  // The watcher starts from the board's present count, so the link copied before it existed is
  // taken as seen.
  EXPECT_EQ(w.changeCount(), board.count);

  using V = std::vector<std::string>;
  // The plain link stands before the magnet here, so the expected offer shows the reordering as
  // well as the dropping of the known link.
  const char* mixed = "see https://b.test/1 and magnet:?xt=urn:btih:abc then https://known.test/k";
  struct Step {
    const char* what;
    // The outer optional says whether anything is copied before the poll. The inner one is the
    // text, and nullopt there stands for a clipboard without text, such as an image.
    std::optional<std::optional<std::string>> copy;  // none: nothing copied before the poll
    bool enabled;
    V links;
  } steps[] = {
      {"off", std::nullopt, false, {}},
      {"switched on: arms, never offers what was there",
       std::optional<std::string>("https://a.test/1"),
       true,
       {}},
      {"no change", std::nullopt, true, {}},
      {"new links, magnets first, known left out", std::optional<std::string>(mixed), true,
       V{"magnet:?xt=urn:btih:abc", "https://b.test/1"}},
      {"same text again: scanned again", std::optional<std::string>(mixed), true,
       V{"magnet:?xt=urn:btih:abc", "https://b.test/1"}},
      {"only a known link empties the offer",
       std::optional<std::string>("https://known.test/k"),
       true,
       {}},
      {"one new link", std::optional<std::string>("https://c.test/2"), true, V{"https://c.test/2"}},
      {"no text (an image) empties it", std::optional<std::string>(), true, {}},
      {"a copy while off", std::optional<std::string>("https://d.test/3"), false, {}},
      {"back on: not offered", std::nullopt, true, {}},
      {"the next copy is", std::optional<std::string>("https://d.test/3"), true,
       V{"https://d.test/3"}},
      {"off empties", std::nullopt, false, {}},
  };
  // All steps share one watcher, so their order matters: each starts from the count, offer and
  // switch left by the one before.
  for (const auto& s : steps) {
    if (s.copy) board.copy(*s.copy);
    w.poll(*m, s.enabled);
    EXPECT_EQ(texts(w.links()), s.links) << s.what;
    // The count is followed while the watcher is off as well. That is why the link copied in that
    // time is not offered when it is switched back on.
    EXPECT_EQ(w.changeCount(), board.count) << s.what;
    EXPECT_EQ(w.wasEnabled(), s.enabled) << s.what;
  }
}

TEST_F(ClipboardWatcherTest, EqualLinksAreSilent) {
  ClipboardWatcher w(board);
  // The first enabled poll just arms the watcher; without it the copy below would not be offered.
  w.poll(*m, true);
  std::vector<FieldMask> heard;
  auto sub = w.subscribe([&](FieldMask f) { heard.push_back(f); });
  board.copy("https://b.test/1");
  w.poll(*m, true);
  ASSERT_EQ(heard.size(), 1u);
  // The links bit is tested rather than the whole mask, since the count moved in the same poll.
  // The later check is an exact match, because there the count alone may be reported.
  EXPECT_TRUE(heard[0] & fieldBit(ClipboardWatcher::Field::links));
  heard.clear();
  // Setting an equal list must not notify.
  w.setLinks(w.links());
  EXPECT_TRUE(heard.empty());
  board.copy("https://b.test/1");  // scanned, same offer: only the count moved
  w.poll(*m, true);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], fieldBit(ClipboardWatcher::Field::changeCount));
  // Emptying the offer is a real change, so it adds one notification to the one already heard.
  w.setLinks({});
  EXPECT_EQ(heard.size(), 2u);
}

}  // namespace
}  // namespace zelto
