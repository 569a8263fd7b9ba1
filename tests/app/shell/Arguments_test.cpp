/*
 * Checks, row by row, how normaliseArguments turns the arguments of a launch into a list of URLs,
 * always with the same sender's folder.
 */
#include "shell/Arguments.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> urls;
};

TEST(Arguments, BecomeLinks) {
  const std::filesystem::path cwd = "/home/u/Music";
  // Each row is compared with the whole returned list, so a refused argument must leave a shorter
  // list and not an empty entry. In the relative row, "../t" against /home/u/Music gives
  // /home/u/t, and the space becomes %20.
  const Case cases[] = {
      {"none", {}, {}},
      {"a URL stays as given",
       {"zelto://add?url=https%3A%2F%2Fh.test%2Fa"},
       {"zelto://add?url=https%3A%2F%2Fh.test%2Fa"}},
      {"a magnet link", {"magnet:?xt=urn:btih:abc"}, {"magnet:?xt=urn:btih:abc"}},
      {"a relative path against the sender's folder",
       {"../t/a b.torrent"},
       {"file:///home/u/t/a%20b.torrent"}},
      {"an absolute path, normalised", {"/x/./y//z.torrent"}, {"file:///x/y/z.torrent"}},
      {"one letter before a colon is a path", {"c:x.torrent"}, {"file:///home/u/Music/c%3Ax.torrent"}},
      {"a URL with raw white space is refused", {"https://h.test/a b"}, {}},
      {"Qt's options and their values are dropped",
       {"-platform", "offscreen", "--style", "fusion", "-reverse", "-style=x", "magnet:?xt=1"},
       {"magnet:?xt=1"}},
      {"an empty entry names nothing", {""}, {}},
      {"order is kept",
       {"b.torrent", "https://h.test/1", "magnet:?xt=2"},
       {"file:///home/u/Music/b.torrent", "https://h.test/1", "magnet:?xt=2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normaliseArguments(c.args, cwd), c.urls) << c.name;
  }
}

}  // namespace
}  // namespace zelto
