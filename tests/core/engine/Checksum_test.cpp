// test-labels: threaded
#include "engine/Checksum.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/TransferError.hpp"
#include "platform/CancelToken.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own and removes it with everything in it, so a test
// that stops early leaves no large files behind.
class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto-sha-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Pseudo-random bytes, written in pieces so memory stays small.
  fs::path noise(const std::string& name, int64_t size) {
    fs::path p = dir / name;
    std::ofstream out(p, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    // The seed depends only on the size, so a size gives the same bytes on each run. The state
    // must not be 0, since shifts and xors would keep it there.
    uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(size);
    for (int64_t left = size; left > 0;) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      // Cuts the last block: 4 MiB - 1 is written as three full 1 MiB blocks and one of 1048575
      // bytes.
      auto n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), n);
      left -= n;
    }
    return p;
  }
  static std::string sha256sum(const fs::path& p) {
    std::string cmd = "sha256sum '" + p.string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    // The digest is the first 64 characters of the output, and the file name after it is left
    // unread. If the command cannot run, the result is shorter, which the caller checks.
    char out[65] = {};
    size_t n = f ? fread(out, 1, 64, f) : 0;
    if (f) pclose(f);
    return std::string(out, n);
  }
  fs::path dir;
};

TEST_F(ChecksumTest, KnownVectors) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  // The third input is 56 bytes long, so SHA-256 padding no longer fits in its 64-byte block and
  // spills into a second.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checksum::sha256(file("v", c.bytes)), c.digest) << c.bytes.size();
  }
}

TEST_F(ChecksumTest, LargeFilesMatchSha256sum) {
  const int64_t mib = 1 << 20;
  // Sizes one byte either side of 4 and 8 MiB catch mistakes where a read buffer ends.
  for (int64_t size :
       {4 * mib - 1, 4 * mib, 4 * mib + 1, 8 * mib - 1, 8 * mib, 8 * mib + 1, 100 * mib}) {
    fs::path p = noise("big-" + std::to_string(size), size);
    std::string want = sha256sum(p);
    ASSERT_EQ(want.size(), 64u) << "sha256sum did not run";
    EXPECT_EQ(Checksum::sha256(p), want) << size;
    fs::remove(p);
  }
}

TEST_F(ChecksumTest, Failures) {
  fs::path missing = dir / "missing.bin";
  try {
    Checksum::sha256(missing);
    ADD_FAILURE() << "no error";
  } catch (const TransferError& e) {
    ASSERT_TRUE(e.downloadError());
    EXPECT_EQ(*e.downloadError(), DownloadError::io("cannot open " + missing.string()));
  }
  try {
    // Linux lets a folder be opened for reading and fails only at the read, so this gives EISDIR
    // and not the "cannot open" error.
    Checksum::sha256(dir);
    ADD_FAILURE() << "no error";
  } catch (const TransferError& e) {
    ASSERT_TRUE(e.posixError()) << e.description();
    EXPECT_EQ(e.posixError()->errnoValue, EISDIR);
  }
  auto token = CancelToken::make();
  // Cancelled before the call, so even a three-byte file must not yield a digest.
  token->cancel();
  try {
    Checksum::sha256(file("x", "abc"), token);
    ADD_FAILURE() << "no error";
  } catch (const TransferError& e) {
    ASSERT_TRUE(e.downloadError());
    EXPECT_TRUE(e.downloadError()->isCancelled());
  }
}

// A FIFO that never ends: only the cancel check between reads can stop the digest.
TEST_F(ChecksumTest, CancelStopsAReadInProgress) {
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto token = CancelToken::make();
  // Opening a FIFO for writing waits until a reader opens it, so the writer needs its own thread.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    std::string piece(1 << 16, 'z');
    for (int i = 0; i < 200; ++i) {  // 12.5 MiB, past the first read buffer
      if (::write(fd, piece.data(), piece.size()) < 0) break;
    }
    token->cancel();
    // Keeps the data coming after the cancel. Otherwise the reader could wait inside a read and
    // never get to its next check.
    while (::write(fd, piece.data(), piece.size()) > 0) {  // until the reader closes (EPIPE)
    }
    ::close(fd);
  });
  bool cancelled = false;
  try {
    Checksum::sha256(fifo, token);
  } catch (const TransferError& e) {
    cancelled = e.isCancelled();
  }
  // Returns only once the digest has closed its end of the FIFO, which makes the writer's last
  // loop stop.
  writer.join();
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace zelto
