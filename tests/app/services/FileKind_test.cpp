// File kinds from names and stored titles.
#include <gtest/gtest.h>

#include "services/FileKind.hpp"

namespace zelto {
namespace {

// Letter case does not matter, so Movie.MKV is video. A name without a dot, with nothing after it,
// or with no characters at all gives other rather than an error.
TEST(FileKindTest, FromFilename) {
  struct Case {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"x.tar.gz", FileKind::archives},
      {"README", FileKind::other},
      {"a.torrent", FileKind::other},
      {"seg.ts", FileKind::video},
      {"Movie.MKV", FileKind::video},
      {"p.jpeg", FileKind::images},
      {"p.jpg", FileKind::images},
      {"index.html", FileKind::other},
      {"setup.iso", FileKind::applications},
      {"song.opus", FileKind::audio},
      {"notes.md", FileKind::documents},
      {"trailing.", FileKind::other},
      {"", FileKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(FileKinds::fromFilename(c.name), c.kind) << c.name;
}

TEST(FileKindTest, RawValues) {
  // Every kind must survive the trip to its stored title and back, or a saved value could not be
  // read again.
  for (FileKind k : FileKinds::all) EXPECT_EQ(FileKinds::fromRawValue(FileKinds::rawValue(k)), k);
  EXPECT_EQ(FileKinds::fromRawValue("Disk Images and Apps"), FileKind::applications);
  // Stored titles are matched exactly: neither the enumerator's name nor a lower-case spelling is
  // accepted.
  EXPECT_EQ(FileKinds::fromRawValue("applications"), std::nullopt);
  EXPECT_EQ(FileKinds::fromRawValue("video"), std::nullopt);
}

}  // namespace
}  // namespace zelto
