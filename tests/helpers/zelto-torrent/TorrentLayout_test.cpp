// test-link: zelto_torrent_settings
#include "TorrentLayout.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>

using namespace zelto::helper;

namespace {

// The size defaults to something other than zero, so a case that gives only a path describes an
// ordinary file with content.
struct File {
  std::string path;
  int64_t size = 1000;
  lt::file_flags_t flags = {};
};

lt::file_storage storageOf(const std::vector<File>& files) {
  lt::file_storage fs;
  for (const auto& f : files) {
    // libtorrent takes the link target as the last argument. Only entries flagged as symlinks get
    // one, and the value is a dummy that the tests never look at.
    fs.add_file(f.path, f.size, f.flags, 0, (f.flags & lt::file_storage::flag_symlink) ? "x" : "");
  }
  return fs;
}

// Every file's place, "-" for a pad file.
std::vector<std::string> placesOf(const TorrentLayout& l, const std::string& top) {
  std::vector<std::string> out;
  for (size_t i = 0; i < l.below.size(); ++i) {
    // A position in `below` is also the libtorrent file index, so pad files keep an entry and the
    // expected lists stay aligned with the input.
    out.push_back(l.below[i] ? l.pathOf(lt::file_index_t(static_cast<int>(i)), top) : "-");
  }
  return out;
}

}  // namespace

// A torrent names its files itself; every component gets the name a download would get.
TEST(TorrentLayout, EveryComponentIsNamedAsADownloadIs) {
  const std::string rlo = "\xe2\x80\xae";  // right-to-left override
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string top;
    bool isFile;
    std::vector<std::string> places;  // under the top-level name as planned
  };
  // A path without a folder makes a single-file torrent, hence isFile. In the bidirectional case
  // the three bytes of the one override character become a single underscore. In the clash of
  // folders, "T/.d/x" claims "d" first, "T/d/x" moves to "d (1)", and the later "T/.d/y" must
  // still follow its own folder to "d".
  const Case cases[] = {
      {"hidden file", {{".bash_profile"}}, "bash_profile", true, {"bash_profile"}},
      {"hidden folder", {{".ssh/authorized_keys"}}, "ssh", false, {"ssh/authorized_keys"}},
      {"hidden inside",
       {{"Top/.config/autostart/x.desktop"}, {"Top/bin/sudo"}},
       "Top",
       false,
       {"Top/config/autostart/x.desktop", "Top/bin/sudo"}},
      {"bidirectional",
       {{"invoice" + rlo + "fdp.exe"}},
       "invoice_fdp.exe",
       true,
       {"invoice_fdp.exe"}},
      {"control and dots", {{"A/\x01x"}, {"A/..."}}, "A", false, {"A/_x", "A/download"}},
      // Names that sanitizing makes equal stay apart, numbered like any taken name.
      {"clash of files", {{"T/.a"}, {"T/a"}}, "T", false, {"T/a", "T/a (1)"}},
      {"clash of folders",
       {{"T/.d/x"}, {"T/d/x"}, {"T/.d/y"}},
       "T",
       false,
       {"T/d/x", "T/d (1)/x", "T/d/y"}},
      {"file and folder", {{"T/a.txt"}, {"T/.a.txt/b"}}, "T", false, {"T/a.txt", "T/a.txt (1)/b"}},
  };
  for (const auto& c : cases) {
    // The EXPECT checks carry on after a mismatch, so the trace is what tells which case a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    TorrentLayout l = planLayout(storageOf(c.files));
    EXPECT_EQ(l.top, c.top);
    EXPECT_EQ(l.isFile, c.isFile);
    EXPECT_EQ(placesOf(l, l.top), c.places);
  }
  // Numbered, the top-level name moves every path with it.
  TorrentLayout l = planLayout(storageOf({{".ssh/authorized_keys"}, {".ssh/config"}}));
  EXPECT_EQ(placesOf(l, "ssh (1)"),
            (std::vector<std::string>{"ssh (1)/authorized_keys", "ssh (1)/config"}));
}

TEST(TorrentLayout, RenamesTheTorrentsFilesAndLeavesLinksAndEmptyFilesToTheHelper) {
  lt::file_storage fs = storageOf({{"T/.hidden", 70000},
                                   {"T/empty", 0},
                                   {"T/link", 0, lt::file_storage::flag_symlink},
                                   {"T/bin/sudo", 5000, lt::file_storage::flag_executable}});
  lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
  // create_torrent sets the piece length and count on `fs` through its reference, so piece_range()
  // is usable only after it. The 75000 bytes need five pieces of 16384, and all get the same
  // made-up hash because only names are tested and no file data exists.
  for (lt::piece_index_t p : fs.piece_range()) ct.set_hash(p, lt::hasher("piece", 5).final());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  lt::torrent_info ti(buf, lt::from_span);
  // This refers into `ti`, so paths read after applyLayout() are the renamed ones.
  const lt::file_storage& files = ti.files();

  TorrentLayout l = planLayout(files);
  // A top-level name other than the planned "T" shows that the argument decides where the files
  // go.
  applyLayout(ti, l, "T (2)");
  std::vector<std::string> paths, left;
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    paths.push_back(files.file_path(i));
    if (isLeftToTheHelper(files, i)) left.push_back(files.file_path(i));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"T (2)/hidden", "T (2)/empty", "T (2)/link",
                                             "T (2)/bin/sudo"}));
  EXPECT_EQ(left, (std::vector<std::string>{"T (2)/empty", "T (2)/link"}));
}
