// Drops: what is read out of the drag data, how it is sorted, and when the callbacks come.
#include <gtest/gtest.h>

#include <QUrl>

#include "TestLoop.hpp"
#include "services/LinkDrop.hpp"

namespace zelto {
namespace {

using Item = LinkDrop::Item;
using K = Item::Kind;

// The messages are spelled out here, so a change of wording in LinkDrop has to be made here as
// well.
const std::string notTorrent = "Only .torrent files can be opened as local downloads.";
const std::string badFileUrl = "The dropped file URL could not be read.";
const std::string unreadable = "The dropped content could not be read as a link or text.";

// The result of parse() is dereferenced unchecked, so this is for literals known to parse.
Url u(const char* text) {
  return *Url::parse(text);
}

TEST(LinkDropTest, Classify) {
  struct Case {
    const char* what;
    // An item is a kind with its text; nullopt as the text means that the data was there but could
    // not be decoded.
    std::vector<Item> items;
    // In order: the error messages, the torrent files to open, and the text for the link field.
    LinkDrop::Outcome outcome;
  } cases[] = {
      {"two torrent files in order",
       {{K::fileUrl, "file:///d/b.torrent"}, {K::fileUrl, "file:///d/A.TORRENT"}},
       {{}, {u("file:///d/b.torrent"), u("file:///d/A.TORRENT")}, std::nullopt}},
      {"the same file twice",
       {{K::fileUrl, "file:///d/a.torrent"}, {K::fileUrl, "file:///d/a.torrent"}},
       {{}, {u("file:///d/a.torrent")}, std::nullopt}},
      {"a folder and a zip",
       {{K::fileUrl, "file:///d/folder/"}, {K::fileUrl, "file:///d/x.zip"}},
       {{notTorrent, notTorrent}, {}, std::nullopt}},
      {"a torrent and a web link",
       {{K::fileUrl, "file:///d/a.torrent"}, {K::url, "https://h.test/x"}},
       {{}, {u("file:///d/a.torrent")}, std::string("https://h.test/x")}},
      {"text keeps its blank lines",
       {{K::text, "\n\nhttps://h.test/x\n\n"}},
       {{}, {}, std::string("\n\nhttps://h.test/x\n\n")}},
      {"text that is a torrent file URL",
       {{K::text, "  file:///d/t.torrent\n"}},
       {{}, {u("file:///d/t.torrent")}, std::nullopt}},
      {"two texts, one line feed", {{K::text, "a"}, {K::text, "b"}}, {{}, {}, std::string("a\nb")}},
      {"an unreadable file URL", {{K::fileUrl, "not a url"}}, {{badFileUrl}, {}, std::nullopt}},
      {"an unreadable item among good ones",
       {{K::fileUrl, std::nullopt}, {K::text, "t"}},
       {{unreadable}, {}, std::string("t")}},
  };
  // Files are listed once, but errors are not merged: a folder and a zip give the same message
  // twice. Text is trimmed just to see whether it is a torrent file URL; otherwise it is passed on
  // with its blank lines.
  for (const auto& c : cases) EXPECT_EQ(LinkDrop::classify(c.items), c.outcome) << c.what;
}

TEST(LinkDropTest, ReadCopiesUrlsBeforeTextAndDecodesTextStrictly) {
  EXPECT_EQ(LinkDrop::types(), QStringList({"text/uri-list", "text/plain"}));
  QMimeData both;
  both.setUrls({QUrl::fromLocalFile("/d/a b.torrent"), QUrl("https://h.test/x y")});
  // When the data holds URLs, its plain text is left out, so a link offered in both forms does not
  // arrive twice.
  both.setText("ignored");
  EXPECT_EQ(LinkDrop::read(both), (std::vector<Item>{{K::fileUrl, "file:///d/a%20b.torrent"},
                                                     {K::url, "https://h.test/x%20y"}}));
  QMimeData text;
  text.setText("https://h.test/ü");
  EXPECT_EQ(LinkDrop::read(text), (std::vector<Item>{{K::text, "https://h.test/ü"}}));
  QMimeData bad;
  // The byte 0xff cannot occur in UTF-8. The item is kept without text instead of being patched
  // up, and classify() then turns it into the unreadable message.
  bad.setData("text/plain", QByteArray("\xff\xfe x", 4));
  EXPECT_EQ(LinkDrop::read(bad), (std::vector<Item>{{K::text, std::nullopt}}));
  QMimeData none;
  none.setData("image/png", "x");
  EXPECT_FALSE(LinkDrop::canAccept(none));
}

TEST(LinkDropTest, CallbacksArrivePostedInOrderAndOutliveTheDragData) {
  test::TestLoop loop;
  std::vector<std::string> calls;
  auto receive = [&](const std::string& t) { calls.push_back("text:" + t); };
  auto files = [&](const std::vector<Url>& f) {
    calls.push_back("files:" + std::to_string(f.size()));
  };
  auto error = [&](const std::string& e) { calls.push_back("error:" + e); };

  auto none = std::make_unique<QMimeData>();
  // A refused drop posts nothing either: the calls checked at the end all come from the second
  // one.
  EXPECT_FALSE(LinkDrop::accept(loop, *none, receive, files, error));

  auto data = std::make_unique<QMimeData>();
  data->setUrls({QUrl::fromLocalFile("/d/a.torrent"), QUrl::fromLocalFile("/d/x.zip"),
                 QUrl("https://h.test/page")});
  EXPECT_TRUE(LinkDrop::accept(loop, *data, receive, files, error));
  // The callbacks have not run yet, so accept() must have taken what it needs out of the drag data
  // before returning.
  data.reset();  // the drop has returned
  EXPECT_TRUE(calls.empty());
  loop.runPending();
  // Errors come first, then files, then text, whatever the order in the drop. Here the zip gives
  // the error, and the one torrent and the web link give the other two calls.
  EXPECT_EQ(calls, (std::vector<std::string>{"error:" + notTorrent, "files:1",
                                             "text:https://h.test/page"}));
}

}  // namespace
}  // namespace zelto
