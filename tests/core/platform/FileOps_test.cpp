#include "platform/FileOps.hpp"
#include "ScratchDir.hpp"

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
