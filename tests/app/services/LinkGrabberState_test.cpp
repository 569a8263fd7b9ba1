/*
 * Drives the state behind the sheet for adding links: text and dropped files go in, a list of
 * ticked links comes out, and add() turns the ticked ones into manager items. Each sheet works on
 * the fixture's model, so its starting options come from that model's manager and its results are
 * read back there. Later edits go through setters that update the list and keep earlier ticks.
 * canAdd() brings together the ticks, the checksum and the quit state, while add() also reports a
 * folder it cannot use.
 */
#include "services/LinkGrabberState.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppFixture.hpp"
#include "manager/DownloadManager.hpp"
#include "services/AppModel.hpp"

namespace zelto::test {
namespace {

// The same 64 hex digits in both cases: the upper-case form is typed in, the lower-case one is
// what must come out.
const std::string hexUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
const std::string hexLower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Movie";

class LinkGrabberStateTest : public AppFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dl());
    makeModel();
  }

  LinkGrabberState sheet(const std::string& text) {
    // The check for a writable folder is replaced by one that returns the fixture's flag. It
    // captures the fixture, not the value, so a test can change the answer after the sheet is
    // made.
    LinkGrabberState s(*model, text, [this](const std::filesystem::path&) { return writable; });
    s.parse();
    return s;
  }

  static std::vector<std::string> texts(const std::vector<Url>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls) out.push_back(u.text());
    return out;
  }

  bool writable = true;
};

TEST_F(LinkGrabberStateTest, ParseKeepsTicksAcrossEdits) {
  auto s = sheet("https://a.test/1.zip https://a.test/1.zip\nhttps://b.test/2.zip " + magnet);
  // Magnets first, each link once, all ticked.
  EXPECT_EQ(texts(s.links()),
            (std::vector<std::string>{magnet, "https://a.test/1.zip", "https://b.test/2.zip"}));
  EXPECT_EQ(s.selected().size(), 3u);

  s.setChecked(url("https://a.test/1.zip"), false);
  // The link is still in the text, so the edit must not tick it again.
  s.setText(s.text() + "\nsome notes");
  EXPECT_FALSE(s.isChecked(url("https://a.test/1.zip")));

  s.setText(s.text() + "\nhttps://c.test/3.zip");
  EXPECT_TRUE(s.isChecked(url("https://c.test/3.zip")));

  // Gone from the text, then pasted back: new again.
  s.setText("https://b.test/2.zip");
  // Once a link has left the text its untick is forgotten, so pasting it back counts as a new link
  // and it comes back ticked.
  EXPECT_EQ(s.links().size(), 1u);
  s.setText("https://b.test/2.zip https://a.test/1.zip");
  EXPECT_TRUE(s.isChecked(url("https://a.test/1.zip")));
}

TEST_F(LinkGrabberStateTest, DroppedTorrentFilesAndText) {
  auto s = sheet("");
  auto file = Url::fromFilePath(scratch / "a.torrent");
  s.appendTorrentFiles({file});
  // Dropping the same file again must not list it twice.
  s.appendTorrentFiles({file});
  EXPECT_EQ(s.links(), std::vector<Url>{file});
  EXPECT_TRUE(s.isChecked(file));
  EXPECT_TRUE(s.hasSelectedTorrent());
  // With nothing but a torrent ticked, the connections setting has no download to act on. It
  // returns below once plain links are listed.
  EXPECT_FALSE(s.showsConnections());

  s.appendDroppedText("https://a.test/x.iso");
  // The first drop into an empty field gets no leading line feed; the second is put on its own
  // line.
  EXPECT_EQ(s.text(), "https://a.test/x.iso");
  s.appendDroppedText("https://b.test/y.iso");
  EXPECT_EQ(s.text(), "https://a.test/x.iso\nhttps://b.test/y.iso");
  // The text's links first, the dropped files after them.
  EXPECT_EQ(texts(s.links()), (std::vector<std::string>{"https://a.test/x.iso",
                                                        "https://b.test/y.iso", file.text()}));
  EXPECT_TRUE(s.showsConnections());
}

TEST_F(LinkGrabberStateTest, Checksum) {
  struct Case {
    std::string name;
    std::string text;
    bool mirrors;
    std::string checksum;
    // The checksum applies when the sheet would make a single plain download: one link, or several
    // as mirrors. Where it does not apply it also counts as valid, so leftover text in the field
    // does not block the add.
    bool applies;
    bool valid;
  };
  const std::string two = "https://a.test/x.iso https://b.test/x.iso";
  // The é takes two bytes in UTF-8, so two digits are cut to keep the string at 64 bytes; a check
  // of the length alone would let it through.
  const std::vector<Case> cases = {
      {"upper case with spaces", "https://a.test/x.iso", false, "  " + hexUpper + " \n", true,
       true},
      {"empty", "https://a.test/x.iso", false, "", true, true},
      {"63 characters", "https://a.test/x.iso", false, hexLower.substr(1), true, false},
      {"65 characters", "https://a.test/x.iso", false, hexLower + "a", true, false},
      {"a g", "https://a.test/x.iso", false, "g" + hexLower.substr(1), true, false},
      {"an é", "https://a.test/x.iso", false, "é" + hexLower.substr(2), true, false},
      {"two links ignore it", two, false, "zz", false, true},
      {"mirrors take it", two, true, "zz", true, false},
      {"a magnet: one download per link", "https://a.test/x.iso " + magnet, true, "zz", false,
       true},
      {"nothing listed", "", false, "zz", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sheet(c.text);
    s.setMirrors(c.mirrors);
    s.setChecksum(c.checksum);
    EXPECT_EQ(s.checksumApplies(), c.applies);
    EXPECT_EQ(s.checksumValid(), c.valid);
    // Validity is not enough: with nothing listed the checksum is valid, but there are no
    // downloads to add.
    EXPECT_EQ(s.canAdd(), c.valid && s.downloadCount() > 0);
  }
  auto s = sheet("https://a.test/x.iso");
  // An em space and a line separator: trimming has to cover Unicode white space, not just the
  // ASCII kind in the table.
  s.setChecksum("\u2003" + hexUpper + "\u2028");
  EXPECT_EQ(s.normalizedChecksum(), hexLower);
}

TEST_F(LinkGrabberStateTest, DownloadCountAndMirrorMode) {
  auto s = sheet("https://a.test/x.iso https://b.test/x.iso");
  s.setMirrors(true);
  // Mirror mode needs ticked links as well as the switch. Two ticked mirrors count as one
  // download, and with none ticked the count is 0, not 1.
  EXPECT_TRUE(s.mirrorMode());
  EXPECT_EQ(s.downloadCount(), 1);
  for (const auto& l : s.links()) s.setChecked(l, false);
  // Nothing ticked: nothing to add, mirrors or not.
  EXPECT_FALSE(s.mirrorMode());
  EXPECT_EQ(s.downloadCount(), 0);
  EXPECT_FALSE(s.canAdd());
}

TEST_F(LinkGrabberStateTest, ConnectionsComeClampedFromTheManager) {
  for (auto [stored, shown] : {std::pair<int64_t, int64_t>{0, 1}, {100, 64}, {16, 16}}) {
    manager->setConnectionsPerDownload(stored);
    // A fresh sheet per row picks up the value just stored. What it shows lies within 1 to 64, the
    // same range setConnections() keeps to below.
    EXPECT_EQ(sheet("").connections(), shown) << stored;
  }
  auto s = sheet("");
  s.setConnections(65);
  EXPECT_EQ(s.connections(), 64);
  s.setConnections(0);
  EXPECT_EQ(s.connections(), 1);
}

TEST_F(LinkGrabberStateTest, MirrorsBecomeOneDownload) {
  auto s = sheet("https://a.test/x.iso https://b.test/x.iso https://c.test/x.iso");
  s.setMirrors(true);
  s.setConnections(5);
  s.setChecksum(hexUpper);
  ASSERT_TRUE(s.add(false));
  // The first link becomes the item's URL and the others its mirrors, in the order of the text.
  ASSERT_EQ(manager->items().size(), 1u);
  const auto& item = *manager->items()[0];
  EXPECT_EQ(item.url().text(), "https://a.test/x.iso");
  EXPECT_EQ(texts(item.mirrors()),
            (std::vector<std::string>{"https://b.test/x.iso", "https://c.test/x.iso"}));
  EXPECT_EQ(item.connections(), 5);
  EXPECT_EQ(item.expectedSHA256(), hexLower);
  // add(false) lists the download without starting it.
  EXPECT_EQ(item.status(), DownloadStatus::paused);
}

TEST_F(LinkGrabberStateTest, OneDownloadPerLinkThenTheAfterAddStep) {
  // Filter, search, clipboard offer and selection are all set to something else first, so the
  // checks at the end prove that adding resets them.
  model->setFilter(DownloadFilter::completed());
  model->setSearch("zzz");
  model->clipboard().setLinks({url("https://a.test/x.iso")});
  auto before = addItem("https://old.test/o.iso", false);
  model->setSelection({before->id()});

  auto s = sheet("https://a.test/x.iso " + magnet);
  s.setConnections(5);
  // This is no valid checksum, but with two downloads it does not apply, so the add succeeds and
  // neither is given one.
  s.setChecksum("not used");
  ASSERT_TRUE(s.add(true));

  ASSERT_EQ(manager->items().size(), 3u);
  // Item 0 is the one added beforehand. The magnet comes next although it stands second in the
  // text, because the sheet lists magnets first.
  const auto& magnetItem = *manager->items()[1];
  const auto& http = *manager->items()[2];
  EXPECT_EQ(magnetItem.url().text(), magnet);
  EXPECT_EQ(magnetItem.connections(), 16);  // the manager's default
  EXPECT_EQ(http.url().text(), "https://a.test/x.iso");
  // The 5 set in the sheet goes to the plain download alone.
  EXPECT_EQ(http.connections(), 5);
  EXPECT_EQ(http.expectedSHA256(), std::nullopt);
  for (const auto* item : {&magnetItem, &http}) {
    // Started or still queued are both fine here, depending on the free slots.
    EXPECT_NE(item->status(), DownloadStatus::paused);
    EXPECT_EQ(item->directory(), dlUrl());
  }
  EXPECT_EQ(model->filter(), DownloadFilter::all());
  EXPECT_EQ(model->search(), "");
  // The new items replace the earlier selection rather than joining it.
  EXPECT_EQ(model->selection(), (std::set<Uuid>{magnetItem.id(), http.id()}));
  EXPECT_TRUE(model->clipboard().links().empty());
}

TEST_F(LinkGrabberStateTest, RefusedAddsChangeNothing) {
  scratch.write("a-file", "x");
  struct Case {
    std::string name;
    std::filesystem::path folder;
    bool writable;
  };
  const std::vector<Case> cases = {
      {"missing folder", scratch / "missing", true},
      {"a file as folder", scratch / "a-file", true},
      {"not writable", dl(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writable = c.writable;
    auto s = sheet("https://a.test/x.iso");
    s.setDirectory(Url::fromFilePath(c.folder));
    EXPECT_FALSE(s.add(true));
    EXPECT_EQ(s.errorMessage(), std::string(LinkGrabberState::folderError));
    // The text and the list survive a refusal, so the user can pick another folder and try again.
    EXPECT_EQ(s.text(), "https://a.test/x.iso");
    EXPECT_EQ(s.links().size(), 1u);
  }
  writable = true;
  auto unticked = sheet("https://a.test/x.iso");
  unticked.setChecked(unticked.links()[0], false);
  EXPECT_FALSE(unticked.add(true));

  // The sheet is made before the quit begins, as when it is already open. The add is then refused
  // without a message, unlike the folder errors.
  auto terminating = sheet("https://a.test/x.iso");
  model->setTerminating(true);
  EXPECT_FALSE(terminating.canAdd());
  EXPECT_FALSE(terminating.add(true));
  EXPECT_EQ(terminating.errorMessage(), std::nullopt);
  // All attempts above share one manager, so this single check covers every one of them.
  EXPECT_TRUE(manager->items().empty());
}

TEST_F(LinkGrabberStateTest, TheUsersDownloadsFolderIsMadeOnFirstUse) {
  std::filesystem::remove_all(dl());  // gone since the start
  auto s = sheet("https://a.test/x.iso");
  // The folder must be the user's own downloads folder for this to hold: that one is created when
  // missing, while any other missing folder is refused, as in the test above.
  ASSERT_EQ(s.directory(), dlUrl());
  EXPECT_TRUE(s.add(true)) << s.errorMessage().value_or("");
  EXPECT_TRUE(std::filesystem::is_directory(dl()));
}

TEST_F(LinkGrabberStateTest, LinkRows) {
  struct Case {
    std::string link;
    // In order: the icon name, the title, a flag that is true for the magnets, the host and the
    // full link.
    LinkRow row;
  };
  // Without a dn part the title falls back to a fixed text. Web links fall back too: no file name
  // in the path gives the host, and x:, which has neither, gives "download".
  const std::string noName = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  const std::string file = Url::fromFilePath(scratch / "Big Show.torrent").text();
  const std::vector<Case> cases = {
      {"https://h.test/a/backup.tar.gz",
       {"archivebox", "backup.tar.gz", false, "h.test", "https://h.test/a/backup.tar.gz"}},
      {magnet, {"point.3.connected.trianglepath.dotted", "Movie", true, "", magnet}},
      {noName, {"point.3.connected.trianglepath.dotted", "magnet link", true, "", noName}},
      {"https://h.test/files/list.torrent",
       {"point.3.connected.trianglepath.dotted", "list.torrent", false, "h.test",
        "https://h.test/files/list.torrent"}},
      {file, {"point.3.connected.trianglepath.dotted", "Big Show.torrent", false, "", file}},
      {"https://h.test", {"doc", "h.test", false, "h.test", "https://h.test"}},
      {"https://h.test/", {"doc", "h.test", false, "h.test", "https://h.test/"}},
      {"https://h.test/clip.mp4?x=1",
       {"film", "clip.mp4", false, "h.test", "https://h.test/clip.mp4?x=1"}},
      {"x:", {"doc", "download", false, "", "x:"}},
  };
  for (const auto& c : cases) {
    // The query takes no part in the title or the icon: clip.mp4?x=1 is shown as clip.mp4 with the
    // film icon, while the full link keeps it.
    EXPECT_EQ(linkRow(url(c.link)), c.row) << c.link;
  }
}

}  // namespace
}  // namespace zelto::test
