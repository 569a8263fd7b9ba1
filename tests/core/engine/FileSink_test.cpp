// test-labels: threaded
#include "engine/FileSink.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/TransferError.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// Gives each test a new directory and removes injected faults afterwards.
class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelto-sink-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    // Faults are set through static functions and keyed by path, so they outlive any one sink and
    // must be cleared between tests.
    FileSink::clearAllFaults();
    fs::remove_all(dir);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The count includes the descriptor that the directory iterator itself has open, so only the
  // difference between two calls is meaningful.
  static int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
  // The errno of the PosixError that f throws; 0 when it throws nothing.
  template <class F>
  static int posixErrnoOf(F&& f) {
    try {
      f();
    } catch (const TransferError& e) {
      EXPECT_TRUE(e.posixError()) << e.description();
      // A TransferError of another kind gives -1, which matches no errno and cannot pass for the 0
      // of "nothing thrown".
      return e.posixError() ? e.posixError()->errnoValue : -1;
    }
    return 0;
  }
  fs::path dir;
};

TEST_F(FileSinkTest, ExclusiveClaimOfAnExistingFileFailsAndLeavesItAlone) {
  fs::path p = dir / "taken.part";
  put(p, "keep");
  EXPECT_EQ(posixErrnoOf([&] { FileSink(p, 100, true); }), EEXIST);
  EXPECT_EQ(read(p), "keep");

  // A symlink is never followed, exclusive or not: the target stays untouched.
  fs::path target = dir / "target";
  put(target, "secret");
  fs::create_symlink(target, dir / "link.part");
  EXPECT_EQ(posixErrnoOf([&] { FileSink(dir / "link.part", 100, true); }), EEXIST);
  // The two modes refuse the link differently: an exclusive create reports that the name exists,
  // while a plain open that does not follow links reports ELOOP.
  EXPECT_EQ(posixErrnoOf([&] { FileSink(dir / "link.part", 100, false); }), ELOOP);
  EXPECT_EQ(read(target), "secret");

  EXPECT_EQ(posixErrnoOf([&] { FileSink(dir / "missing" / "x.part", {}, true); }), ENOENT);
}

TEST_F(FileSinkTest, OpeningKeepsBytesAndPreallocates) {
  struct Case {
    std::optional<int64_t> preallocate;
    uintmax_t wantSize;
  };
  // A positive size is applied in both directions: 100 extends the ten bytes and 5 cuts them. No
  // value and 0 both leave the length alone, so 0 does not empty a file that is being resumed.
  for (const Case& c : {Case{100, 100}, Case{std::nullopt, 10}, Case{0, 10}, Case{5, 5}}) {
    fs::path p = dir / "resume.part";
    put(p, "0123456789");
    { FileSink sink(p, c.preallocate, false); }
    EXPECT_EQ(fs::file_size(p), c.wantSize);
    EXPECT_EQ(read(p).substr(0, 5), "01234");
  }
  fs::path fresh = dir / "fresh.part";
  { FileSink sink(fresh, 1 << 20, true); }
  EXPECT_EQ(fs::file_size(fresh), 1u << 20);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so this compares the space really allocated with the
  // apparent size.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "preallocation should be sparse";
}

TEST_F(FileSinkTest, FailedPreallocationLeavesNoDescriptor) {
  int before = openDescriptors();
  // The file is opened before the size is refused. No destructor runs for an object whose
  // constructor throws, so the constructor itself has to close the descriptor.
  int err = posixErrnoOf([&] { FileSink(dir / "huge.part", INT64_MAX, true); });
  EXPECT_TRUE(err == EFBIG || err == EINVAL) << err;
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FileSinkTest, WritesLandAtTheirOffsets) {
  fs::path p = dir / "w.part";
  FileSink sink(p, 10, true);
  sink.write("xyz", 7);
  sink.write("ab", 0);
  sink.write("", 3);
  sink.write(std::string_view("MM"), 4);
  EXPECT_TRUE(sink.flush(true));
  EXPECT_TRUE(sink.flush(false));
  // The untouched gaps at 2, 3 and 6 read as zeros, and the empty write at 3 leaves no trace. The
  // explicit length is needed because the literal contains NUL bytes.
  EXPECT_EQ(read(p), std::string("ab\0\0MM\0xyz", 10));
  sink.write("tail", 10);  // past the preallocation: the file grows
  EXPECT_EQ(fs::file_size(p), 14u);
  EXPECT_EQ(posixErrnoOf([&] { sink.write("x", -1); }), EINVAL);
  // Offset plus length would exceed the int64 range, so the write must be refused before that sum
  // is used.
  EXPECT_EQ(posixErrnoOf([&] { sink.write("xy", INT64_MAX); }), EINVAL);
  EXPECT_EQ(sink.path(), p);
}

TEST_F(FileSinkTest, CloseIsFinalAndTheDestructorCloses) {
  fs::path p = dir / "c.part";
  int before = openDescriptors();
  {
    FileSink sink(p, 4, true);
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_FALSE(sink.isClosed());
    sink.close();
    sink.close();
    EXPECT_TRUE(sink.isClosed());
    EXPECT_EQ(openDescriptors(), before);
    // A write after the close is skipped without an error, so late workers need no special
    // handling. Flushing instead returns false, while syncFailed() stays false, which tells a
    // closed sink from a failed sync.
    EXPECT_EQ(posixErrnoOf([&] { sink.write("late", 0); }), 0);
    EXPECT_FALSE(sink.flush(true));
    EXPECT_FALSE(sink.syncFailed());
  }
  EXPECT_EQ(read(p), std::string(4, '\0'));
  {
    FileSink open(p, {}, false);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FileSinkTest, SeamFailsWritesAtAnOffsetAsAPosixError) {
  fs::path p = dir / "f.part";
  FileSink sink(p, 100, true);
  FileSink::setFault(p, {.writeAt = 60});
  sink.write(std::string(50, 'a'), 0);  // wholly before the fault
  // The write covers offsets 50 to 69 and the fault sits at 60, so the first ten bytes land before
  // the error. The expected content below contains those ten "b" characters, showing that a failed
  // write may be partial.
  EXPECT_EQ(posixErrnoOf([&] { sink.write(std::string(20, 'b'), 50); }), ENOSPC);
  EXPECT_EQ(posixErrnoOf([&] { sink.write("c", 80); }), ENOSPC);
  FileSink::setFault(p, {.writeAt = 0, .writeErrno = EIO});
  EXPECT_EQ(posixErrnoOf([&] { sink.write("d", 0); }), EIO);
  FileSink::clearFault(p);
  sink.write("e", 99);
  std::string want = std::string(50, 'a') + std::string(10, 'b') + std::string(39, '\0') + "e";
  EXPECT_EQ(read(p), want);

  // A fault on another path does not touch this sink.
  FileSink::setFault(dir / "other.part", {.writeAt = 0});
  sink.write("f", 0);
}

TEST_F(FileSinkTest, AFailedSyncStaysFailed) {
  fs::path p = dir / "s.part";
  FileSink sink(p, 100, true);
  FileSink::setFault(p, {.syncAt = 50});
  sink.write("early", 0);
  // The sync fault takes effect only once a write reaches offset 50 or beyond.
  EXPECT_TRUE(sink.flush(false)) << "nothing at or past the sync fault was written yet";
  sink.write("late", 50);
  EXPECT_FALSE(sink.flush(false));
  EXPECT_TRUE(sink.syncFailed());
  FileSink::clearFault(p);
  // The failure sticks to the sink even after the cause is gone. On Linux a later fsync() can
  // succeed although earlier pages were lost, so its success would prove nothing about them. A new
  // sink on the same path starts without the failure.
  EXPECT_FALSE(sink.flush(true));
  EXPECT_FALSE(sink.flush(false));
  sink.close();

  FileSink again(p, 100, false);
  EXPECT_TRUE(again.flush(true));
}

// Writers racing a close: every write either lands whole or is skipped, and none reaches a
// descriptor reused after the close.
TEST_F(FileSinkTest, CloseWaitsForWritesInProgress) {
  fs::path p = dir / "race.part";
  const int threads = 4;
  const int64_t chunk = 4096;
  const int64_t perThread = 256;
  FileSink sink(p, threads * perThread * chunk, true);
  std::atomic<bool> go{false};
  std::atomic<int64_t> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      std::string bytes(chunk, static_cast<char>('A' + t));
      for (int64_t i = 0; i < perThread; ++i) {
        // Each thread owns a separate range, so writers do not overlap: thread 2 at i = 5 writes
        // chunk 517, at offset 2117632.
        sink.write(bytes, (t * perThread + i) * chunk);
        // Counts calls that returned, including those skipped after the close, so it measures
        // progress and not bytes on disk.
        ++written;
      }
    });
  }
  go = true;
  // The close comes while the writers are under way.
  while (written < threads) std::this_thread::yield();
  sink.close();
  // Whatever opens next may get the old descriptor number; nothing may be written into it.
  fs::path bystander = dir / "bystander";
  { FileSink other(bystander, {}, true); }
  for (auto& w : writers) w.join();
  EXPECT_EQ(fs::file_size(bystander), 0u);
  std::string content = read(p);
  // A skipped chunk still holds the zeros of the preallocation, so a whole chunk is uniform either
  // way: all one letter or all NUL. A mixture means that the close interrupted a write.
  for (int64_t c = 0; c < threads * perThread; ++c) {
    std::string piece = content.substr(c * chunk, chunk);
    char first = piece[0];
    ASSERT_EQ(piece, std::string(chunk, first)) << "chunk " << c << " is torn";
  }
}

}  // namespace
}  // namespace zelto
