// The cut of the helper's output into lines, fed in the chunks a pipe may deliver; what the
// lines say is covered through the bridge in TorrentDownloader_test.
#include "manager/TorrentHelperProtocol.hpp"

#include <gtest/gtest.h>

using namespace zelto;

namespace {

TEST(TorrentLineReader, LinesAcrossReads) {
  constexpr size_t cap = TorrentLineReader::maxLineLength;
  const std::string atCap(cap, 'a'), overCap(cap + 1, 'b'), half(cap / 2 + 1, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one read, two lines", {"x\ny\n"}, {"x", "y"}},
      {"a line over three reads", {"ab", "c", "d\n"}, {"abcd"}},
      {"the LF alone", {"ab", "\n", "\n"}, {"ab", ""}},
      {"no LF at the end", {"x\ny"}, {"x"}},
      {"at the cap, one read", {atCap + "\nz\n"}, {atCap, "z"}},
      {"at the cap, LF later", {atCap, "\nz\n"}, {atCap, "z"}},
      {"over the cap, one read", {overCap + "\nz\n"}, {"z"}},
      // The buffer outgrows the cap before the LF comes: dropped up to that LF.
      {"over the cap, LF later", {overCap, "tail\nz\n"}, {"z"}},
      {"over the cap in halves", {half, half, "\nz\n"}, {"z"}},
      {"over the cap, then no LF", {overCap, "tail"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentLineReader reader;
    std::vector<std::string> lines;
    for (const auto& r : c.reads) {
      reader.feed(r, [&](std::string_view line) { lines.emplace_back(line); });
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
