/*
 * Runs the file helpers against real files in a fresh scratch folder for each test and checks both
 * the returned errno value and what is left on disk. Most helpers here return 0 or an errno value,
 * while the lock reports through a reference and the small-file reader through its result. Where
 * files are replaced or swept, the sorted listing from entries() is compared whole, so a forgotten
 * temporary fails the test as surely as a lost file. One test changes a process-wide limit and
 * signal handler and has to put both back before it checks anything.
 */
#include "platform/FileOps.hpp"
#include "ScratchDir.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::readFile;

// The stream is a temporary, so the file is closed and its bytes are written by the end of the
// statement. An existing file is truncated and stays the same file.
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
  // A check that follows links, such as fs::exists, would call this name free because the target
  // is missing.
  EXPECT_TRUE(pathTaken(dir.path() / "dangling"));
  EXPECT_FALSE(pathTaken(dir.path() / "missing"));
  EXPECT_FALSE(pathTaken(dir.path() / "file" / "below"));  // ENOTDIR
}

TEST(FileOps, FileLockIsExclusiveAndOnlyForRegularFiles) {
  test::ScratchDir dir;
  write(dir.path() / "file", "x");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // The target is a regular file that could be locked, so the refusal below is due to the link
  // itself.
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    int error;
  };
  // Nobody has the other end of the fifo open, so an open that waited for one would hang the test
  // here.
  for (const Case& c : {Case{"fifo", EINVAL}, Case{"link", EINVAL}, Case{"folder", EINVAL},
                        Case{"missing", ENOENT}}) {
    int err = 0;
    EXPECT_FALSE(FileLock::take(dir.path() / c.name, err)) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
  }
  // Starts at a value that is not 0, so the check below proves that success sets it.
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
  // Without the removal, write() would truncate the locked file in place and the name would still
  // lead to it.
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
  // A dangling link counts as taken. The check for "missing" below shows that nothing was created
  // through it either.
  EXPECT_EQ(renameNoReplace(dir.path() / "a.part", dir.path() / "link"), EEXIST);
  EXPECT_EQ(readFile(dir.path() / "a"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  // The source is still there to be moved, so the two refusals above left it untouched.
  EXPECT_EQ(renameNoReplace(dir.path() / "a.part", dir.path() / "b"), 0);
  EXPECT_EQ(readFile(dir.path() / "b"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "a.part"));

  EXPECT_EQ(renameNoReplace(dir.path() / "gone", dir.path() / "c"), ENOENT);
}

// Sorted because a directory iterator has no fixed order. Names with a leading dot are included,
// so leftover temporaries show up.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileOps, ReplaceFileLeavesTheNewFileAndNoTemporary) {
  test::ScratchDir dir;
  const fs::path target = dir / "state.json";
  ASSERT_EQ(replaceFile(target, "first"), 0);
  ASSERT_EQ(replaceFile(target, "second"), 0);
  EXPECT_EQ(readFile(target), "second");
  ReplaceOptions shared;
  shared.mode = 0644;
  shared.temporaryName = ".short-XXXXXX";
  ASSERT_EQ(replaceFile(dir / "manifest.json", "{}", shared), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &st), 0);
  // The mask drops the file type bits: 0100644 & 0777 is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"manifest.json", "state.json"}));
}

// A failed write must never cost the file it was meant to replace.
TEST(FileOps, ReplaceFileKeepsTheOldFileWhenItFails) {
  test::ScratchDir dir;
  const fs::path target = dir.write("state.json", "old");
  const std::string large(64 * 1024, 'n');

  // The file size limit cuts the temporary short part of the way: a short write, then EFBIG.
  struct sigaction ignore {};
  struct sigaction before {};
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &before);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. Of the 65536
  // bytes, 4096 fit before the write fails.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and checked only after the limit is restored, because the limit applies to
  // the whole process, including test output that goes to a file.
  const int err = replaceFile(target, large);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(readFile(target), "old");

  // The rename itself fails: a folder stands at the target.
  fs::create_directories(dir / "folder" / "inside");
  EXPECT_NE(replaceFile(dir / "folder", "x"), 0);
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));

  // No folder to hold the temporary.
  EXPECT_EQ(replaceFile(dir / "missing" / "f", "x"), ENOENT);
  // None of the three failures may leave a temporary behind.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "state.json"}));
}

TEST(FileOps, ReplaceFileWithoutReplacingLeavesATakenNameAlone) {
  test::ScratchDir dir;
  ReplaceOptions create;
  create.replace = false;
  dir.write("taken", "theirs");
  EXPECT_EQ(replaceFile(dir / "taken", "ours", create), EEXIST);
  EXPECT_EQ(readFile(dir / "taken"), "theirs");
  struct stat written {};
  ASSERT_EQ(replaceFile(dir / "free", "ours", create, &written), 0);
  struct stat there {};
  ASSERT_EQ(::lstat((dir / "free").c_str(), &there), 0);
  // The stat handed back must describe the file now under the name; lstat is used so that a link
  // there would not pass for it.
  EXPECT_EQ(written.st_ino, there.st_ino);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"free", "taken"}));
}

// A writer holds its temporary locked until the rename; what a killed one left is unlocked.
TEST(FileOps, OnlyAbandonedTemporariesThatLookOursAreRemoved) {
  test::ScratchDir dir;
  // Judges a file by its first bytes: "{\"half" and an empty file pass and may go, "my notes" does
  // not and stays.
  auto recordLike = [](std::string_view head) { return head.empty() || head.front() == '{'; };
  dir.write(".t-abc123", "{\"half");   // abandoned
  dir.write(".t-empty0", "");          // killed before its first byte
  dir.write(".t-user00", "my notes");  // a user's file of that shape
  dir.write(".t-toolong1", "{");       // not mkostemp's six characters
  dir.write(".u-abc123", "{");         // another prefix
  fs::create_directory(dir / ".t-folder");
  dir.write("held", "");
  // The link's target is empty and "linked" has six characters, so name and content would both
  // pass; it stays because it is a link. The folder's name fits in the same way.
  fs::create_symlink(dir / "held", dir / ".t-linked");
  int err = 0;
  // Name and content both fit the sweep, so the lock alone protects this file. It has to be held
  // until the sweep is over.
  FileLock writing = FileLock::take(dir.write(".t-inuse0", "{"), err);
  ASSERT_TRUE(writing);
  removeAbandonedTemporaries(dir.path(), ".t-", recordLike);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".t-folder", ".t-inuse0", ".t-linked", ".t-toolong1",
                                      ".t-user00", ".u-abc123", "held"}));
}

TEST(FileOps, ReadSmallFileReadsOnlySmallRegularFiles) {
  test::ScratchDir dir;
  dir.write("ten", "0123456789");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "ten", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    size_t max;
    Links links;
    int error;
  } cases[] = {
      {"ten", 10, Links::refuse, 0},          {"ten", 9, Links::refuse, EFBIG},
      {"missing", 10, Links::refuse, ENOENT}, {"folder", 10, Links::refuse, EISDIR},
      {"link", 10, Links::refuse, ELOOP},     {"link", 10, Links::follow, 0},
      {"fifo", 10, Links::follow, EINVAL},  // never waits for a writer
  };
  // The maximum is inclusive: ten bytes pass with 10 and give EFBIG with 9.
  for (const Case& c : cases) {
    SmallFile f = readSmallFile(dir / c.name, c.max, c.links);
    EXPECT_EQ(f.error, c.error) << c.name << " " << c.max;
    // An error comes with no bytes at all, not with the part that would have fitted.
    EXPECT_EQ(f.bytes, c.error == 0 ? "0123456789" : "") << c.name;
  }
}

TEST(FileOps, MakePrivateFoldersCreatesWhatIsMissingOnly) {
  test::ScratchDir dir;
  fs::create_directory(dir / "shared");
  // Sets the mode exactly, whatever the umask made of it at creation.
  fs::permissions(dir / "shared", fs::perms(0755));
  ASSERT_EQ(makePrivateFolders(dir / "shared" / "a" / "b"), 0);
  // Folders that exist already are a success, not EEXIST.
  EXPECT_EQ(makePrivateFolders(dir / "shared" / "a" / "b"), 0);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  // The folder that was there keeps its mode; only the two new ones get 0700.
  EXPECT_EQ(mode(dir / "shared"), 0755u);
  EXPECT_EQ(mode(dir / "shared" / "a"), 0700u);
  EXPECT_EQ(mode(dir / "shared" / "a" / "b"), 0700u);

  dir.write("file", "x");
  // A file at the end of the path is an error even though the name exists.
  EXPECT_EQ(makePrivateFolders(dir / "file"), ENOTDIR);
  EXPECT_EQ(makePrivateFolders(dir / "file" / "below"), ENOTDIR);
}

}  // namespace
}  // namespace zelto
