// test-labels: threaded
#include "manager/StateWriter.hpp"

#include <gtest/gtest.h>

#include <future>

#include "ScratchDir.hpp"
#include "StderrCapture.hpp"
#include "manager/StateFile.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limit serves as a tag: two snapshots with different limits encode to different bytes, so the
// file shows which one was written.
ManagerState stateWithLimit(int64_t limit) {
  ManagerState s;
  s.maxConcurrentDownloads = limit;
  s.defaultDirectory = Url::fromFilePath("/tmp/dl");
  return s;
}

// False for an empty folder as well as for a stray entry, such as a temporary file left by a
// write.
bool onlyTheFileIn(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "state.json") return false;
    ++n;
  }
  return n == 1;
}

TEST(StateWriter, AFlushFindsTheNewestOfABurstOnDisk) {
  test::ScratchDir dir;
  const fs::path file = dir / "data" / "state.json";
  StateWriter writer(file);
  // No waiting between submits. How many snapshots reach the disk is left open; the last one must
  // be there after the flush.
  for (int i = 1; i <= 200; ++i) writer.submit(stateWithLimit(i));
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(test::readFile(file), StateFile::encode(stateWithLimit(200)));
  EXPECT_TRUE(onlyTheFileIn(dir / "data"));

  writer.submit(stateWithLimit(7));
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(test::readFile(file), StateFile::encode(stateWithLimit(7)));
}

TEST(StateWriter, TheDestructorWritesWhatIsPending) {
  test::ScratchDir dir;
  const fs::path file = dir / "state.json";
  {
    // The inner scope destroys the writer before the file is read, with no flush in between.
    StateWriter writer(file);
    writer.submit(stateWithLimit(1));
    writer.submit(stateWithLimit(2));
  }
  EXPECT_EQ(test::readFile(file), StateFile::encode(stateWithLimit(2)));
}

TEST(StateWriter, AStopBetweenSnapshotsLeavesThePreviousCompleteFile) {
  test::ScratchDir dir;
  const fs::path file = dir / "state.json";
  StateWriter writer(file);
  writer.submit(stateWithLimit(1));
  ASSERT_TRUE(writer.flush(10s));

  std::promise<void> reached, release;
  // A shared_future can be copied, so the lambda holding it stays copyable; a plain future would
  // make it move-only.
  auto released = release.get_future().share();
  writer.setBeforeWrite([&reached, released] {
    reached.set_value();
    released.wait();
  });
  writer.submit(stateWithLimit(2));
  // The second snapshot is now held just before its write, so the abandon lands between two
  // snapshots.
  reached.get_future().wait();
  writer.abandon();
  release.set_value();

  EXPECT_FALSE(writer.flush(50ms));
  EXPECT_EQ(test::readFile(file), StateFile::encode(stateWithLimit(1)));
  EXPECT_TRUE(onlyTheFileIn(dir.path()));
}

TEST(StateWriter, AFailedWriteIsLoggedAndTheNextSnapshotTriesAgain) {
  test::ScratchDir dir;
  const fs::path blocker = dir.write("data", "not a folder");
  const fs::path file = blocker / "state.json";
  StateWriter writer(file);
  {
    test::StderrCapture err;
    writer.submit(stateWithLimit(1));
    // The flush returns true although the save failed, so true does not prove that the file was
    // written.
    ASSERT_TRUE(writer.flush(10s));
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[WRN] state save failed: ")) << lines[0];
  }
  fs::remove(blocker);
  writer.submit(stateWithLimit(2));
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(test::readFile(file), StateFile::encode(stateWithLimit(2)));
}

}  // namespace
}  // namespace zelto
