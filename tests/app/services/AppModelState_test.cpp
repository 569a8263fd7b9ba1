// The model's fields, filters and derived lists, observed as the views observe them.
#include <gtest/gtest.h>

#include "AppFixture.hpp"
#include "services/DownloadFilter.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;
using F = AppModel::Field;

// Covers the model's plain state: which downloads a filter or search shows, which actions are
// possible, and when subscribers are told about a change. Items are listed without starting and
// given their status by hand, so no transfer interferes. The derived lists and flags are read
// straight after each change, which shows that they follow the current items and fields.
class AppModelStateTest : public test::AppFixture {
 protected:
  void SetUp() override {
    // The manager has to be in place before makeModel, since the model is built on it.
    manager = makeWithoutStateFile();
    manager->setMaxConcurrentDownloads(0);  // items keep the states the tests give them
    makeModel();
  }
  // A listed item in the given state, not started.
  DownloadManager::ItemPtr item(const std::string& link, S status, const std::string& name = "") {
    // Not started, so the status set next is the one the test sees. An empty name leaves the
    // filename that the manager gave the item.
    auto i = addItem(link, false);
    i->setStatus(status);
    if (!name.empty()) i->setFilename(name);
    return i;
  }
  std::vector<std::string> names(const AppModel::Items& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->filename());
    return out;
  }
};

TEST_F(AppModelStateTest, FreshModel) {
  EXPECT_EQ(model->filter(), DownloadFilter::all());
  EXPECT_EQ(model->search(), "");
  EXPECT_TRUE(model->selection().empty());
  EXPECT_FALSE(model->grabber());
  EXPECT_FALSE(model->removal());
  EXPECT_FALSE(model->errorMessage());
  EXPECT_TRUE(model->deleting().empty());
  EXPECT_FALSE(model->isTerminating());
  EXPECT_FALSE(model->isStarted());
}

TEST_F(AppModelStateTest, FilterTitlesSymbolsAndMembership) {
  struct Row {
    DownloadFilter filter;
    const char* title;
    const char* symbol;
  } rows[] = {
      {DownloadFilter::all(), "All", "tray.full"},
      {DownloadFilter::active(), "Active", "arrow.down.circle"},
      {DownloadFilter::queued(), "Queued", "clock"},
      {DownloadFilter::paused(), "Paused", "pause.circle"},
      {DownloadFilter::completed(), "Completed", "checkmark.circle"},
      {DownloadFilter::failed(), "Failed", "exclamationmark.circle"},
      {DownloadFilter::ofKind(FileKind::video), "Video", "film"},
      {DownloadFilter::ofKind(FileKind::audio), "Audio", "waveform"},
      {DownloadFilter::ofKind(FileKind::archives), "Archives", "archivebox"},
      {DownloadFilter::ofKind(FileKind::documents), "Documents", "doc.text"},
      {DownloadFilter::ofKind(FileKind::applications), "Disk Images and Apps", "externaldrive"},
      {DownloadFilter::ofKind(FileKind::images), "Images", "photo"},
      {DownloadFilter::ofKind(FileKind::torrents), "Torrents",
       "point.3.connected.trianglepath.dotted"},
      {DownloadFilter::ofKind(FileKind::other), "Other", "doc"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.filter.title(), r.title);
    EXPECT_EQ(r.filter.symbol(), r.symbol);
  }
  // The first and last of the six status filters are enough to pin down where the list begins and
  // ends.
  EXPECT_EQ(DownloadFilter::statuses()[0], DownloadFilter::all());
  EXPECT_EQ(DownloadFilter::statuses()[5], DownloadFilter::failed());
  EXPECT_NE(DownloadFilter::ofKind(FileKind::video), DownloadFilter::ofKind(FileKind::audio));
  // Unequal values may share a hash in general. This check makes sure that the kind takes part in
  // the hash, or every kind filter would land in the same bucket.
  EXPECT_NE(std::hash<DownloadFilter>{}(DownloadFilter::ofKind(FileKind::video)),
            std::hash<DownloadFilter>{}(DownloadFilter::ofKind(FileKind::audio)));

  // Six items with six different statuses and assorted links. The magnet is named film.mkv, yet it
  // must count as a torrent and not as video, and x.TORRENT shows that the ending is matched in
  // any letter case.
  auto magnet = item("magnet:?xt=urn:btih:abc&dn=film.mkv", S::queued, "film.mkv");
  auto torrentFile = item("https://h.test/x.TORRENT", S::probing, "x.TORRENT");
  auto movie = item("https://h.test/m.mp4", S::downloading, "m.mp4");
  auto doc = item("https://h.test/d.pdf", S::failed, "d.pdf");
  auto done = item("https://h.test/z.zip", S::completed, "z.zip");
  auto held = item("https://h.test/p", S::paused, "p");
  // Names appear in the order the items were added. Active covers both probing and downloading, so
  // it holds x.TORRENT and m.mp4. The file "p" has no extension and falls under other.
  struct Member {
    DownloadFilter filter;
    std::vector<std::string> names;
  } members[] = {
      {DownloadFilter::all(), {"film.mkv", "x.TORRENT", "m.mp4", "d.pdf", "z.zip", "p"}},
      {DownloadFilter::active(), {"x.TORRENT", "m.mp4"}},
      {DownloadFilter::queued(), {"film.mkv"}},
      {DownloadFilter::paused(), {"p"}},
      {DownloadFilter::completed(), {"z.zip"}},
      {DownloadFilter::failed(), {"d.pdf"}},
      {DownloadFilter::ofKind(FileKind::torrents), {"film.mkv", "x.TORRENT"}},
      {DownloadFilter::ofKind(FileKind::video), {"m.mp4"}},
      {DownloadFilter::ofKind(FileKind::other), {"p"}},
  };
  for (const auto& m : members) {
    model->setFilter(m.filter);
    EXPECT_EQ(names(model->filteredItems()), m.names) << m.filter.title();
  }
  model->setFilter(std::nullopt);  // none counts as all
  EXPECT_EQ(model->filteredItems().size(), 6u);
}

TEST_F(AppModelStateTest, Search) {
  // The name has an accent, capitals and a space, while the URL contains none of its words. A
  // query such as "cafe" can therefore match by name alone, and "example.org" by URL alone.
  item("https://cdn.example.org/v/1", S::queued, "Café Mix.MP4");
  item("https://h.test/ÜBER", S::queued, "notes.txt");
  item("https://mirror.test/iso", S::queued, "disk.iso");
  // A query is trimmed and then compared without regard to case or accents, so "  cafe mix \n"
  // finds "Café Mix.MP4". If nothing but whitespace is given, nothing is filtered out.
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"  cafe mix \n", {"Café Mix.MP4"}},
      {"CAFÉ", {"Café Mix.MP4"}},
      {"example.org", {"Café Mix.MP4"}},  // the host
      {"mirror", {"disk.iso"}},
      {"über", {"notes.txt"}},  // the URL's text, as given
      {"  \t\n", {"Café Mix.MP4", "notes.txt", "disk.iso"}},
      {"", {"Café Mix.MP4", "notes.txt", "disk.iso"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    model->setSearch(c.query);
    EXPECT_EQ(names(model->filteredItems()), c.names) << c.query;
  }
  // A renamed file is found by its new name.
  model->setSearch("renamed");
  // The search is set before the rename, so the match has to be worked out from the current
  // filename and not from a result kept earlier.
  manager->items()[2]->setFilename("renamed.iso");
  EXPECT_EQ(names(model->filteredItems()), std::vector<std::string>{"renamed.iso"});
}

TEST_F(AppModelStateTest, SelectedItemsKeepListOrderAndSkipVanishedIds) {
  auto a = item("https://h.test/a", S::queued, "a");
  auto b = item("https://h.test/b", S::queued, "b");
  auto c = item("https://h.test/c", S::queued, "c");
  // The ids are given as c, an unknown one and a. The result is a, c: the order comes from the
  // list, and the unknown id is passed over without an error.
  model->setSelection({c->id(), Uuid::random(), a->id()});
  EXPECT_EQ(names(model->selectedItems()), (std::vector<std::string>{"a", "c"}));
}

TEST_F(AppModelStateTest, DerivedFlags) {
  EXPECT_FALSE(model->canPause());
  EXPECT_FALSE(model->canResume());
  EXPECT_FALSE(model->hasCompleted());
  // With nothing selected, the flags look at the whole list. A queued download can be paused, and
  // it can also be resumed.
  auto q = item("https://h.test/q", S::queued);
  EXPECT_TRUE(model->canPause());
  EXPECT_TRUE(model->canResume());
  q->setStatus(S::completed);
  EXPECT_FALSE(model->canPause());
  EXPECT_FALSE(model->canResume());
  EXPECT_TRUE(model->hasCompleted());
  // A running download can be paused but has nothing to resume, which separates it from the queued
  // case above.
  q->setStatus(S::downloading);
  EXPECT_TRUE(model->canPause());
  EXPECT_FALSE(model->canResume());
}

TEST_F(AppModelStateTest, EqualAssignmentsAreSilentSheetRequestsAlwaysNotify) {
  std::vector<FieldMask> heard;
  auto sub = model->subscribe([&](FieldMask m) { heard.push_back(m); });
  // Counts the notifications whose mask includes the field. A mask is a set of bits, so one
  // notification may count for several fields.
  auto count = [&](F f) {
    return std::count_if(heard.begin(), heard.end(),
                         [&](FieldMask m) { return (m & AppModel::bit(f)) != 0; });
  };
  // These are the values a fresh model already has, so none of the calls may notify.
  model->setFilter(DownloadFilter::all());
  model->setSearch("");
  model->setSelection({});
  model->setErrorMessage(std::nullopt);
  model->setTerminating(false);
  EXPECT_TRUE(heard.empty());

  const Uuid id = Uuid::random();
  model->setFilter(DownloadFilter::failed());
  // Repeats the value just set. Each field below is assigned twice and must be heard once.
  model->setFilter(DownloadFilter::failed());
  model->setSearch("x");
  model->setSearch("x");
  model->setSelection({id});
  model->setSelection({id});
  model->setErrorMessage("e");
  model->setErrorMessage("e");
  for (F f : {F::filter, F::search, F::selection, F::errorMessage}) EXPECT_EQ(count(f), 1);

  LinkGrabberRequest g{Uuid::random(), "t"};
  // Sheet requests notify on each assignment, even an equal one: two calls with g and two with
  // none make four. The removal request follows the same rule and gives two.
  model->setGrabber(g);
  model->setGrabber(g);
  model->setGrabber(std::nullopt);
  model->setGrabber(std::nullopt);
  RemovalRequest r{Uuid::random(), {id}, false};
  model->setRemoval(r);
  model->setRemoval(r);
  EXPECT_EQ(count(F::grabber), 4);
  EXPECT_EQ(count(F::removal), 2);
}

}  // namespace
}  // namespace zelto
