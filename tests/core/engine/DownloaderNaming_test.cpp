// test-labels: threaded
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ScratchDir.hpp"
#include "engine/Downloader.hpp"
#include "engine/FileNaming.hpp"
#include "engine/PartClaims.hpp"
#include "engine/ResumeStore.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// Writes one byte, which the FileSize test counts on. The temporary stream closes at the end of
// the statement, so the file is complete on return.
void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

// The name goes into the URL unescaped, so it must be plain. Records are matched against the text
// of originalURL, while suggestedFilename supplies the name inside a folder target.
RemoteInfo infoNamed(const std::string& name) {
  RemoteInfo info;
  info.originalURL = *Url::parse("http://127.0.0.1/" + name);
  info.finalURL = info.originalURL;
  info.suggestedFilename = name;
  return info;
}

TEST(DownloaderNaming, FolderTargetTakesTheFirstFreeName) {
  test::ScratchDir dir;
  auto info = infoNamed("name.ext");
  EXPECT_EQ(Downloader::resolveDestination(dir.path(), info), dir.path() / "name.ext");

  touch(dir.path() / "name.ext");
  EXPECT_EQ(Downloader::resolveDestination(dir.path(), info), dir.path() / "name (1).ext");
  // A part file, or a dangling link, takes the name just as a file does.
  touch(dir.path() / "name (1).ext.part");
  // The link's target does not exist, so a check that follows links would call this name free.
  // With the plain name, (1) and (2) all taken, the answer is (3).
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "name (2).ext");
  EXPECT_EQ(Downloader::resolveDestination(dir.path(), info), dir.path() / "name (3).ext");
}

TEST(DownloaderNaming, DanglingLinkAtTheTargetIsTaken) {
  test::ScratchDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "f.bin");
  EXPECT_EQ(Downloader::resolveDestination(dir.path(), infoNamed("f.bin")),
            dir.path() / "f (1).bin");
}

TEST(DownloaderNaming, MissingFoldersAreCreated) {
  test::ScratchDir dir;
  auto info = infoNamed("f.bin");
  fs::path asFolder = dir.path() / "a" / "b";
  // The trailing slash is what marks a path that does not exist yet as a folder; the path below
  // has none and is taken as the file itself.
  EXPECT_EQ(Downloader::resolveDestination(asFolder.string() + "/", info), asFolder / "f.bin");
  EXPECT_TRUE(fs::is_directory(asFolder));

  fs::path asFile = dir.path() / "c" / "chosen.iso";
  // A target that names a file keeps that name over the suggested f.bin, and only its parent
  // folder is created.
  EXPECT_EQ(Downloader::resolveDestination(asFile, info), asFile);
  EXPECT_TRUE(fs::is_directory(dir.path() / "c"));
}

TEST(DownloaderNaming, LeftoversOfAnEarlierAttempt) {
  test::ScratchDir dir;
  auto info = infoNamed("f.bin");
  fs::path d = dir.path() / "f.bin";

  // This download's record marks the name as its own, even beside an existing file.
  ResumeStore::save(ResumeStore::claim(info.originalURL.text(), 10, std::nullopt, std::nullopt),
                    d.string() + ".zelto");
  touch(d);
  EXPECT_EQ(Downloader::resolveDestination(dir.path(), info), d);
  // Both go, so that the part file written next is the only thing that can affect the name.
  fs::remove(d.string() + ".zelto");
  fs::remove(d);

  // A lone part file may be another program's: it is ours only when `to` named the file.
  touch(d.string() + ".part");
  EXPECT_EQ(Downloader::resolveDestination(dir.path(), info), dir.path() / "f (1).bin");
  EXPECT_EQ(Downloader::resolveDestination(d, info), d);
  // Choosing a name leaves the old part file where it is.
  EXPECT_TRUE(fs::exists(d.string() + ".part"));
}

// Whatever `to` names, a ".zelto" that is not this download's record is somebody else's file.
TEST(DownloaderNaming, AZeltoFileThatIsNotThisDownloadsRecordTakesTheName) {
  auto info = infoNamed("f.bin");
  ResumeRecord other;
  // The last path component is f.bin here too, so a match on the file name alone would wrongly
  // accept this record; the whole URL has to decide.
  other.url = "http://127.0.0.1/other/f.bin";
  other.totalSize = 10;
  other.segments = {{0, 9, 0}};
  struct Case {
    const char* what;
    std::function<void(const fs::path& record)> put;
    bool ours;
  };
  const Case cases[] = {
      {"a record of another URL", [&](const fs::path& r) { ResumeStore::save(other, r); }, false},
      {"a user's JSON", [](const fs::path& r) { std::ofstream(r) << R"({"notes":"mine"})"; },
       false},
      {"a user's text", [](const fs::path& r) { touch(r); }, false},
      {"this download's record",
       [&](const fs::path& r) {
         // Copied from other with just the URL changed, so the URL alone accounts for the
         // different outcome.
         ResumeRecord mine = other;
         mine.url = info.originalURL.text();
         ResumeStore::save(mine, r);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const fs::path d = dir.path() / "f.bin";
    c.put(d.string() + ".zelto");
    // With a target that names the file, a lone part file would count as this download's own.
    // Adding one to every case shows that a foreign record overrides that, and both forms of
    // target must then give the same answer.
    touch(d.string() + ".part");
    const fs::path expected = c.ours ? d : dir.path() / "f (1).bin";
    EXPECT_EQ(Downloader::resolveDestination(dir.path(), info), expected);
    EXPECT_EQ(Downloader::resolveDestination(d, info), expected);
  }
}

TEST(DownloaderNaming, PartFileOfARunningDownloadIsNeverShared) {
  test::ScratchDir dir;
  auto info = infoNamed("f.bin");
  fs::path d = dir.path() / "f.bin";
  touch(d.string() + ".zelto");
  touch(d.string() + ".part");
  auto claim = PartClaims::shared().tryClaim(d.string() + ".part");
  ASSERT_TRUE(claim);
  EXPECT_EQ(Downloader::resolveDestination(dir.path(), info), dir.path() / "f (1).bin");
  EXPECT_EQ(Downloader::resolveDestination(d, info), dir.path() / "f (1).bin");

  // The test puts no file at f (1).bin or its part path: the claim alone makes uniqueURL go on to
  // (2). The result is kept in a variable so that it lasts through the check.
  auto claim1 = PartClaims::shared().tryClaim(dir.path() / "f (1).bin.part");
  EXPECT_EQ(Downloader::uniqueURL(d), dir.path() / "f (2).bin");
}

TEST(DownloaderNaming, NumberedNames) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    std::string first;
  };
  // uniqueURL starts at (1) even though the folder is empty and the plain name is free. The number
  // goes before the last extension only, and a leading or trailing dot does not begin an
  // extension, so there it goes at the end.
  for (const Case& c : std::initializer_list<Case>{{"archive.tar.gz", "archive.tar (1).gz"},
                                                   {"README", "README (1)"},
                                                   {".bashrc", ".bashrc (1)"},
                                                   {"trailing.", "trailing. (1)"}}) {
    EXPECT_EQ(Downloader::uniqueURL(dir.path() / c.name), dir.path() / c.first) << c.name;
  }
}

TEST(DownloaderNaming, NumberedNamesFitTheFileNameLimit) {
  test::ScratchDir dir;
  // 80 three-byte characters: 240 bytes of stem.
  std::string stem;
  for (int i = 0; i < 80; ++i) stem += "\xE2\x82\xAC";
  fs::path longName = dir.path() / (stem + ".zip");
  fs::path numbered = Downloader::uniqueURL(longName);
  std::string n = numbered.filename().string();
  // The 6 is the length of ".zelto", the longer of the two suffixes put after the name. The name
  // itself may thus take at most 249 of the 255 bytes.
  EXPECT_LE(n.size() + 6, 255u);
  EXPECT_TRUE(n.ends_with(" (1).zip")) << n;
  // The 8 is the length of " (1).zip"; what remains is the stem, in characters of three bytes
  // each. A whole stem of 240 bytes leaves no remainder, while one cut to 239 would leave 2.
  EXPECT_EQ((n.size() - 8) % 3, 0u) << "cut inside a character";
  // The result can be created along with its record.
  int fd = ::open((numbered.string() + ".zelto").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  ::close(fd);

  // An extension too long to keep is cut with the stem.
  std::string hugeExt(250, 'e');
  // The name starts at 252 bytes, and " (1)" would bring it to 256, so something has to be cut.
  std::string n2 = Downloader::uniqueURL(dir.path() / ("a." + hugeExt)).filename().string();
  EXPECT_LE(n2.size(), FileNaming::maxNameBytes);
  EXPECT_TRUE(n2.starts_with("a.eee"));
  // The number comes last, with no extension after it: the oversized extension was treated as part
  // of the stem.
  EXPECT_TRUE(n2.ends_with(" (1)"));
}

TEST(DownloaderNaming, AllNumbersTakenFallsBackToAUniqueId) {
  test::ScratchDir dir;
  // Takes every number the search tries, from 1 to 10000. If the search went further it would
  // return f (10001).bin, and the pattern below would not match.
  for (int n = 1; n <= 10000; ++n) touch(dir.path() / ("f (" + std::to_string(n) + ").bin"));
  std::string name = Downloader::uniqueURL(dir.path() / "f.bin").filename().string();
  // The pattern is a random (version 4) UUID in capitals, with its fixed 4 and its variant digit
  // 8, 9, A or B, followed by the original name. The whole name has to match, so the extension
  // stays at the end.
  EXPECT_TRUE(std::regex_match(
      name,
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}-f\\.bin")))
      << name;
}

TEST(DownloaderNaming, FileSize) {
  test::ScratchDir dir;
  touch(dir.path() / "one");
  EXPECT_EQ(Downloader::fileSize(dir.path() / "one"), 1);
  // A missing file has no size at all, which callers can tell apart from a size of 0.
  EXPECT_EQ(Downloader::fileSize(dir.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace zelto
