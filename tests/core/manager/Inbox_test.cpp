// test-labels: threaded
#include "manager/Inbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ScratchDir.hpp"
#include "TestLoop.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Several files below carry this same valid body, so where one of them is left alone, its name or
// place is the reason and not its content.
const std::string jobA = R"({"url":"https://a.example/a.zip"})";

// Directory iteration has no set order, so the names are sorted to compare with a literal list.
// Dot files and folders are listed too.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class InboxTest : public ::testing::Test {
 protected:
  // Declaration order matters: folder is built from dir, and inbox takes loop and folder.
  // Destruction runs the other way, so inbox goes before the loop it was given.
  test::ScratchDir dir;
  fs::path folder = dir / "data/Zelto/inbox";
  test::TestLoop loop{test::TestLoop::Time::realTime};
  std::vector<std::string> accepted;  // URLs
  // The callback pulls the jobs through runPass, which uses inbox itself. The list holds one
  // folder, the one asked about as isWatching(0).
  Inbox inbox{loop, {folder}, [this] { runPass(); }};

  // Serves both as the inbox callback and as a direct call from a test that never starts watching.
  void runPass() {
    inbox.pass([this](JobFile::Job job) { accepted.push_back(job.url.text()); });
  }
  // Runs the loop a little longer, to see that nothing more arrives.
  void settle() {
    // The condition never holds, so the loop runs for the full 300 ms.
    loop.runUntil([] { return false; }, 300ms);
  }
};

TEST_F(InboxTest, APassTakesJobFilesOnly) {
  fs::create_directories(folder);
  dir.write(folder / "a.zeltojob", jobA);
  // These three hold a valid job under a name that does not count. The extension is matched by
  // case, so b.ZELTOJOB stays as well.
  dir.write(folder / "notes.txt", jobA);
  dir.write(folder / "b.ZELTOJOB", jobA);
  dir.write(folder / ".c.tmp", jobA);
  // The next three have a proper name but hold no job: cut-off JSON, an array, plain text. They
  // are deleted without being handed over.
  dir.write(folder / "bad-json.zeltojob", R"({"url":)");
  dir.write(folder / "array.zeltojob", R"([{"url":"https://a.example/x"}])");
  dir.write(folder / "text.zeltojob", "https://a.example/x");
  fs::path target = dir.write("private/secret.json", R"({"url":"https://a.example/secret"})");
  fs::create_symlink(target, folder / "link.zeltojob");
  ASSERT_EQ(::mkfifo((folder / "fifo.zeltojob").c_str(), 0600), 0);
  fs::create_directories(folder / "sub.zeltojob");
  dir.write(folder / "sub.zeltojob/inner.zeltojob", jobA);

  runPass();  // a pass that opened the FIFO would wait here for a writer that never comes

  EXPECT_EQ(accepted, std::vector<std::string>{"https://a.example/a.zip"});
  // Left are the names that are no job names and the folder. The accepted file, the three bad
  // ones, the link and the FIFO are gone.
  EXPECT_EQ(names(folder),
            (std::vector<std::string>{".c.tmp", "b.ZELTOJOB", "notes.txt", "sub.zeltojob"}));
  EXPECT_TRUE(fs::exists(target)) << "only the link goes, never what it points at";
  EXPECT_TRUE(fs::exists(folder / "sub.zeltojob/inner.zeltojob")) << "sub-folders are not read";
}

// Neither the inbox nor its parent folder exists beforehand, so start() has to create both with
// mode 0700.
TEST_F(InboxTest, WatchesAPrivateFolder) {
  inbox.start();
  EXPECT_TRUE(inbox.isWatching(0));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "data/Zelto").permissions(), fs::perms(0700));
}

TEST_F(InboxTest, RenamedAndSlowlyWrittenJobsArriveOnce) {
  inbox.start();
  JobFile::Job job;
  job.url = *Url::parse("https://a.example/renamed.zip");
  JobFile::write(folder, job);
  ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 1; }));

  // Written in place a byte at a time: only the close counts, so the half-written file is never
  // read.
  std::thread writer([&] {
    int fd = ::open((folder / "slow.zeltojob").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string body = R"({"url":"https://a.example/slow.zip"})";
    for (char c : body) {
      ASSERT_EQ(::write(fd, &c, 1), 1);
      // The body is 36 bytes, so the file stays open for at least 180 ms while the loop is
      // running.
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
  });
  // The loop has to run during the writing, or an early read would go unnoticed. The result is not
  // asserted here, because returning before join() would destroy a running std::thread and end the
  // process.
  loop.runUntil([&] { return accepted.size() == 2; });
  writer.join();
  ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 2; }));
  settle();
  EXPECT_EQ(accepted, (std::vector<std::string>{"https://a.example/renamed.zip",
                                                "https://a.example/slow.zip"}));
  EXPECT_TRUE(names(folder).empty());
}

TEST_F(InboxTest, WatchesAgainWhenTheFolderIsRemovedOrMoved) {
  inbox.start();
  fs::remove_all(folder);
  // isWatching(0) may still be true from before the removal, so the folder must be back as well.
  ASSERT_TRUE(loop.runUntil([&] { return inbox.isWatching(0) && fs::is_directory(folder); }));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  dir.write(folder / "after-remove.zeltojob", R"({"url":"https://a.example/1"})");
  ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 1; }));

  fs::rename(folder, dir / "moved-away");
  ASSERT_TRUE(loop.runUntil([&] { return inbox.isWatching(0) && fs::is_directory(folder); }));
  // Written into the moved folder once the new one is watched: a watch that still followed the old
  // folder would deliver this job.
  dir.write("moved-away/stale.zeltojob", R"({"url":"https://a.example/stale"})");
  dir.write(folder / "after-move.zeltojob", R"({"url":"https://a.example/2"})");
  ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 2; }));
  settle();
  EXPECT_EQ(accepted, (std::vector<std::string>{"https://a.example/1", "https://a.example/2"}));
  EXPECT_TRUE(fs::exists(dir / "moved-away/stale.zeltojob"));
}

TEST_F(InboxTest, AFolderInTheWayIsTriedAgain) {
  dir.write("data/Zelto/inbox", "a file where the folder goes");
  inbox.start();
  EXPECT_FALSE(inbox.isWatching(0));
  // Nothing calls start() again, so the inbox itself has to retry once the path is free.
  fs::remove(folder);
  ASSERT_TRUE(loop.runUntil([&] { return inbox.isWatching(0); }));
  dir.write(folder / "j.zeltojob", jobA);
  ASSERT_TRUE(loop.runUntil([&] { return accepted.size() == 1; }));
}

// A job file that cannot be deleted (its folder is read-only) is handed over once per run, with
// one warn line. Root may delete anything, so the check runs as an unprivileged user then.
TEST(InboxUndeletable, IsHandedOverOnce) {
  test::ScratchDir dir;
  fs::path folder = dir / "inbox";
  dir.write("inbox/stuck.zeltojob", jobA);
  fs::path errFile = dir / "stderr.txt";
  bool root = ::geteuid() == 0;
  if (root) {
    // The child gives up root for this user, which must own the folder for mode 0500 to bind it
    // and must be able to create stderr.txt in the scratch folder.
    for (auto& p : {dir.path(), folder, folder / "stuck.zeltojob"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  ::chmod(folder.c_str(), 0500);

  // Dropping root and redirecting stderr cannot be undone easily, so both happen in a child
  // process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The user is changed last, since setgroups and setgid need the rights that setuid gives up.
    // Exit code 100 cannot be mistaken for a count of 0 to 3.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      _exit(100);
    }
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(err, 2);
    test::TestLoop loop;
    int handed = 0;
    Inbox inbox(loop, {folder}, [] {});
    // Three passes over the same stuck file give 1 if the inbox remembers it and 3 if it does not.
    for (int i = 0; i < 3; ++i) inbox.pass([&](JobFile::Job) { ++handed; });
    // The count travels as the exit status. _exit runs no destructors, so the child leaves the
    // parent's scratch folder alone.
    _exit(handed);
  }
  // The wait and the restored mode come before the assertions, because a failing ASSERT returns at
  // once and would leave the folder read-only.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string err = test::readFile(errFile);
  // One newline means one log line for the three passes together.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("[WRN] inbox job file could not be deleted"), std::string::npos) << err;
  EXPECT_EQ(err.find("a.zip"), std::string::npos) << "job contents never reach the log";
}

}  // namespace
}  // namespace zelto
