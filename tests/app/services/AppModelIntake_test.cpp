// Links and torrent files from outside the add-links sheet, and the sheet request.
#include <gtest/gtest.h>

#include "AppFixture.hpp"

namespace zelto {
namespace {

using S = DownloadStatus;

// Checks what reaches the download list, the view state and the error message when links, torrent
// files or sheet requests come from outside the sheet. The tests drive the model and then read the
// result back from the manager's item list, which the model appends to. Most start from a
// deliberately dirtied view, so that a reset after a successful intake can be told apart from a
// view left alone. The file chooser and the clipboard are fakes, answered by hand, which lets a
// test quit or destroy the model between a question and its answer.
class AppModelIntakeTest : public test::AppFixture {
 protected:
  void SetUp() override { makeModel(); }

  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& i : manager->items()) out.push_back(i->url().text());
    return out;
  }
  // The view state an intake must reset.
  void dirtyView() {
    // Each value differs from what a successful intake leaves behind: filter all, empty search,
    // the new ids selected. The error is cleared so that a message from the previous case cannot
    // satisfy the next one.
    model->setFilter(DownloadFilter::failed());
    model->setSearch("zzz");
    model->setSelection({Uuid::random()});
    model->setErrorMessage(std::nullopt);
  }
  // The file is not created here, so these tests judge a torrent file by its URL alone.
  std::string fileUrl(const std::string& name) { return Url::fromFilePath(scratch / name).text(); }
};

TEST_F(AppModelIntakeTest, HandleURL) {
  const std::string noLinks = "The add link contains no valid HTTP, HTTPS, or magnet links.";
  const std::string unsupported = "This link is not a supported Zelto add link.";
  // Added without starting, so it is paused at index 0. One case hands over the same magnet again:
  // that appends a second item and must leave this one paused.
  auto listedMagnet = addItem("magnet:?xt=urn:btih:listed", false);
  // The wake link carries no URL itself. What it adds comes from this job file in the inbox.
  scratch.write("data/inbox/j.zeltojob", R"({"url": "https://job.test/j"})");
  struct Case {
    std::string link;
    std::vector<std::string> added;
    std::optional<std::string> error = std::nullopt;
  } cases[] = {
      {"zelto://add?url=https://a.test/1&url=https://b.test/2",
       {"https://a.test/1", "https://b.test/2"}},
      {"ZELTO://WAKE", {"https://job.test/j"}},
      {"zelto://add", {}, noLinks},
      {"zelto://add?url=nothing%20here&url", {}, noLinks},
      {"zelto://add?URL=https://a.test/1", {}, noLinks},
      {"zelto://other?url=https://a.test/1", {}, unsupported},
      {"https://a.test/page", {}, unsupported},
      {"magnet:?xt=urn:btih:listed", {"magnet:?xt=urn:btih:listed"}},
      {fileUrl("Big.TORRENT"), {fileUrl("Big.TORRENT")}},
      {fileUrl("notes.txt"), {}, unsupported},
      {"zelto://add?url=http://h.test/a%20magnet:?xt=urn:btih:abc",
       {"magnet:?xt=urn:btih:abc", "http://h.test/a"}},
      {"zelto://add?url=https%3A%2F%2Fh.test%2Fa%3Fb%3D1%26c%3D2", {"https://h.test/a?b=1&c=2"}},
      {"zelto://add?url=https://h.test/a+b", {"https://h.test/a+b"}},
  };
  for (const auto& c : cases) {
    dirtyView();
    // The list keeps growing from case to case, so each one is judged by the items past the old
    // end. This relies on intake appending and not removing anything, or the iterator range below
    // would be invalid.
    const auto before = listed();
    model->handleURL(url(c.link));
    auto after = listed();
    std::vector<std::string> added(after.begin() + static_cast<long>(before.size()), after.end());
    EXPECT_EQ(added, c.added) << c.link;
    EXPECT_EQ(model->errorMessage(), c.error) << c.link;
    // A wake adds an item too, but it must not disturb what the user is looking at, so it is
    // checked with the cases that add nothing.
    const bool wake = c.link == "ZELTO://WAKE";
    if (!c.added.empty() && !wake) {
      EXPECT_EQ(model->filter(), DownloadFilter::all()) << c.link;
      EXPECT_EQ(model->search(), "") << c.link;
      std::set<Uuid> fresh;
      for (size_t n = before.size(); n < after.size(); ++n) fresh.insert(manager->items()[n]->id());
      EXPECT_EQ(model->selection(), fresh) << c.link;
    } else {
      EXPECT_EQ(model->filter(), DownloadFilter::failed()) << c.link;
      EXPECT_EQ(model->search(), "zzz") << c.link;
    }
  }
  // Added links are queued to start, without a folder of their own.
  EXPECT_EQ(manager->items()[1]->directory(), manager->defaultDirectory());
  EXPECT_NE(manager->items()[1]->status(), S::paused);
  EXPECT_EQ(listedMagnet->status(), S::paused);
}

// A launch forwarding thousands of magnets and add links: one batch, one save, one list change,
// in the order they came, all selected; a link that is not supported is reported on the way.
TEST_F(AppModelIntakeTest, ManyForwardedLinksAreOneBatch) {
  std::vector<Url> urls;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string m = "magnet:?xt=urn:btih:" + std::to_string(i);
    urls.push_back(url(m));
    expected.push_back(m);
    // Placed in the middle so that an add link with two URLs, followed by an unsupported link,
    // would show up if either split the batch or ended it early.
    if (i == 1500) {
      urls.push_back(url("zelto://add?url=https://a.test/1&url=https://b.test/2"));
      expected.insert(expected.end(), {"https://a.test/1", "https://b.test/2"});
      urls.push_back(url("https://a.test/page"));
    }
  }
  // Holds one entry per list change, its value being the number of ids in that change.
  std::vector<size_t> notes;
  auto sub = manager->subscribeListChanges(
      [&](const DownloadManager::ListChange& c) { notes.push_back(c.ids.size()); });
  // Taken just before the call, so that saves made during setup do not count.
  const uint64_t saves = manager->stateWriter()->submissions();
  model->handleURLs(urls);
  EXPECT_EQ(manager->stateWriter()->submissions() - saves, 1u);
  // The braces make a vector with the single element 3002: 3000 magnets plus the two URLs of the
  // add link. The unsupported link adds nothing.
  EXPECT_EQ(notes, std::vector<size_t>{3002});
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(model->selection().size(), 3002u);
  EXPECT_EQ(model->errorMessage(), "This link is not a supported Zelto add link.");
}

TEST_F(AppModelIntakeTest, OpenTorrentFiles) {
  const Url folder = Url::fromFilePath(scratch / "elsewhere");
  // A URL qualifies when it is a local file and its name ends in .torrent in any letter case. The
  // remote x.torrent is therefore skipped although its ending fits.
  struct Case {
    const char* what;
    std::vector<std::string> given;
    std::optional<Url> directory;
    bool result;
    std::vector<std::string> added;
  } cases[] = {
      {"two files in order, any case",
       {fileUrl("b.torrent"), fileUrl("A.Torrent")},
       folder,
       true,
       {fileUrl("b.torrent"), fileUrl("A.Torrent")}},
      {"others skipped",
       {"https://h.test/x.torrent", fileUrl("dir/"), fileUrl("c.zip"), fileUrl("c.torrent")},
       std::nullopt,
       true,
       {fileUrl("c.torrent")}},
      {"nothing qualifies", {fileUrl("d.zip"), "magnet:?xt=urn:btih:x"}, std::nullopt, false, {}},
      {"nothing given", {}, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    dirtyView();
    std::vector<Url> urls;
    for (const auto& g : c.given) urls.push_back(url(g));
    // Items of earlier rows stay listed, so the new ones start at this index.
    const size_t before = manager->items().size();
    EXPECT_EQ(model->openTorrentFiles(urls, c.directory), c.result) << c.what;
    std::vector<std::string> added;
    std::set<Uuid> ids;
    for (size_t n = before; n < manager->items().size(); ++n) {
      added.push_back(manager->items()[n]->url().text());
      ids.insert(manager->items()[n]->id());
      EXPECT_EQ(manager->items()[n]->directory(),
                c.directory.value_or(manager->defaultDirectory()));
    }
    EXPECT_EQ(added, c.added) << c.what;
    // The result is true as soon as one file qualifies, and then just the new items are selected.
    // When it is false the dirtied view must have survived.
    if (c.result) {
      EXPECT_EQ(model->selection(), ids) << c.what;
      EXPECT_EQ(model->search(), "") << c.what;
    } else {
      EXPECT_EQ(model->search(), "zzz") << c.what;
      EXPECT_EQ(model->filter(), DownloadFilter::failed()) << c.what;
    }
  }
}

// The chooser answers later, so the model has to judge the state at the moment of the answer and
// not when it was shown. The callback runs after files were really added.
TEST_F(AppModelIntakeTest, ChooseTorrentFiles) {
  int opened = 0;
  model->chooseTorrentFiles(std::nullopt, [&] { ++opened; });
  EXPECT_EQ(chooser.shown, 1);
  EXPECT_EQ(chooser.start, manager->defaultDirectory().filePath());  // the download folder
  chooser.confirm({url(fileUrl("a.txt"))});  // nothing qualifies: no callback
  EXPECT_EQ(opened, 0);
  model->chooseTorrentFiles(Url::fromFilePath(scratch / "f"), [&] { ++opened; });
  EXPECT_EQ(chooser.start, scratch / "f");  // the sheet's folder
  chooser.confirm({url(fileUrl("a.torrent"))});
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(manager->items().back()->directory(), Url::fromFilePath(scratch / "f"));
  // A quit that begins while the chooser is up: its confirmation adds nothing.
  model->chooseTorrentFiles(std::nullopt, [&] { ++opened; });
  // Set after the chooser was shown, which puts the quit between the question and the answer.
  model->setTerminating(true);
  chooser.confirm({url(fileUrl("b.torrent"))});
  EXPECT_EQ(opened, 1);
  // The one item is a.torrent from the second round.
  EXPECT_EQ(manager->items().size(), 1u);
  // Still terminating, so this request shows no chooser and the count stays at three.
  model->chooseTorrentFiles(std::nullopt, [&] { ++opened; });
  EXPECT_EQ(chooser.shown, 3);
  // A model gone before the answer.
  model->setTerminating(false);
  model->chooseTorrentFiles(std::nullopt, [&] { ++opened; });
  // The manager outlives the model here, so an answer that still got through would be visible as a
  // second item.
  model.reset();
  chooser.confirm({url(fileUrl("c.torrent"))});
  EXPECT_EQ(manager->items().size(), 1u);
}

TEST_F(AppModelIntakeTest, ShowGrabber) {
  // Text is taken over whole if it contains a link and becomes empty otherwise. In the first row
  // both sources hold a link, and the given text wins over the clipboard.
  struct Case {
    const char* what;
    std::optional<std::string> given;
    std::optional<std::string> clipboard;
    std::string text;
  } cases[] = {
      {"given text", std::string("get https://h.test/a"), std::string("https://other.test/"),
       "get https://h.test/a"},
      {"given text without links", std::string("hello"), std::nullopt, ""},
      {"clipboard with a link", std::nullopt, std::string("see magnet:?xt=urn:btih:x"),
       "see magnet:?xt=urn:btih:x"},
      {"clipboard without a link", std::nullopt, std::string("just words"), ""},
      {"empty clipboard", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // An open sheet would make showGrabber keep the old request, so each row has to start with the
    // sheet closed.
    model->setGrabber(std::nullopt);
    pasteboard.copy(c.clipboard);
    model->showGrabber(c.given);
    // An assertion that stops the test, because the next line dereferences the request.
    ASSERT_TRUE(model->grabber()) << c.what;
    EXPECT_EQ(model->grabber()->text, c.text) << c.what;
  }
  // An open sheet stays as it is; each new sheet has a new id.
  auto open = *model->grabber();
  model->showGrabber(std::string("https://h.test/new"));
  EXPECT_EQ(model->grabber()->id, open.id);
  EXPECT_EQ(model->grabber()->text, open.text);
  model->setGrabber(std::nullopt);
  // The text is the same as before, so the id alone tells the new sheet from the old one.
  model->showGrabber(open.text);
  EXPECT_NE(model->grabber()->id, open.id);
}

TEST_F(AppModelIntakeTest, RefusedWhileTerminating) {
  model->setTerminating(true);
  model->handleURL(url("magnet:?xt=urn:btih:x"));
  model->handleURL(url("zelto://add?url=https://h.test/a"));
  model->handleURL(url("https://h.test/a"));
  EXPECT_FALSE(model->openTorrentFiles({url(fileUrl("a.torrent"))}));
  model->chooseTorrentFiles();
  model->showGrabber(std::string("https://h.test/a"));
  EXPECT_TRUE(manager->items().empty());
  EXPECT_EQ(chooser.shown, 0);
  EXPECT_FALSE(model->grabber());
  EXPECT_FALSE(model->errorMessage());
}

}  // namespace
}  // namespace zelto
