#include "platform/FileOps.hpp"
#include "ScratchDir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::readFile;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

TEST(FileOps, PathTakenSeesWhatLstatSees) {
  test::ScratchDir dir;
  write(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_TRUE(pathTaken(dir.path() / "file"));
  EXPECT_TRUE(pathTaken(dir.path() / "folder"));
  EXPECT_TRUE(pathTaken(dir.path() / "dangling"));
  EXPECT_FALSE(pathTaken(dir.path() / "missing"));
  EXPECT_FALSE(pathTaken(dir.path() / "file" / "below"));  // ENOTDIR
}

TEST(FileOps, FileLockIsExclusiveAndOnlyForRegularFiles) {
  test::ScratchDir dir;
  write(dir.path() / "file", "x");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    int error;
  };
  for (const Case& c : {Case{"fifo", EINVAL}, Case{"link", EINVAL}, Case{"folder", EINVAL},
                        Case{"missing", ENOENT}}) {
    int err = 0;
    EXPECT_FALSE(FileLock::take(dir.path() / c.name, err)) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
  }
  int err = -1;
  FileLock held = FileLock::take(dir.path() / "file", err);
  ASSERT_TRUE(held);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(held.holds(dir.path() / "file"));
  // Another open of the file, as another process would make, finds it taken.
  EXPECT_FALSE(FileLock::take(dir.path() / "file", err));
  EXPECT_EQ(err, EWOULDBLOCK);
  held.release();
  EXPECT_TRUE(FileLock::take(dir.path() / "file", err));
  // A file put in its place is not the locked one.
  FileLock again = FileLock::take(dir.path() / "file", err);
  fs::remove(dir.path() / "file");
  write(dir.path() / "file", "y");
  EXPECT_FALSE(again.holds(dir.path() / "file"));
}

TEST(FileOps, RenameNoReplaceNeverOverwrites) {
  test::ScratchDir dir;
  write(dir.path() / "a.part", "new");
  write(dir.path() / "a", "old");
  fs::create_symlink(dir.path() / "missing", dir.path() / "link");

  EXPECT_EQ(renameNoReplace(dir.path() / "a.part", dir.path() / "a"), EEXIST);
  EXPECT_EQ(renameNoReplace(dir.path() / "a.part", dir.path() / "link"), EEXIST);
  EXPECT_EQ(readFile(dir.path() / "a"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  EXPECT_EQ(renameNoReplace(dir.path() / "a.part", dir.path() / "b"), 0);
  EXPECT_EQ(readFile(dir.path() / "b"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "a.part"));

  EXPECT_EQ(renameNoReplace(dir.path() / "gone", dir.path() / "c"), ENOENT);
}

}  // namespace
}  // namespace zelto
