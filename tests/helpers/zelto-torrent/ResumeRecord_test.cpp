// test-link: zelto_torrent_settings
#include "ResumeRecord.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include "ScratchDir.hpp"

using namespace zelto::helper;
namespace fs = std::filesystem;

namespace {

// Builds the metadata in memory, with no file on disk. 100000 bytes in pieces of 16384 make 7
// pieces, the last one short. Each piece gets the hash of the word "piece", which is enough here
// because no payload is ever checked against it.
std::shared_ptr<lt::torrent_info> someTorrent() {
  lt::file_storage fs;
  fs.add_file("movie.bin", 100000);
  lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
  for (lt::piece_index_t p : fs.piece_range()) ct.set_hash(p, lt::hasher("piece", 5).final());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

}  // namespace

// The record carries the metadata (a resumed magnet needs no peer for it), what was done, and
// the name and files of the data.
TEST(ResumeRecord, RoundTripsTheMetadataThePiecesTheNameAndTheFiles) {
  lt::add_torrent_params p;
  p.ti = someTorrent();
  p.info_hashes = p.ti->info_hashes();
  // One bit per piece, 7 in all. Only bit 2 is set, so the checks on bits 2 and 1 below would
  // notice a bitfield that came back shifted, filled or cleared.
  p.have_pieces.resize(p.ti->num_pieces(), false);
  p.have_pieces.set_bit(lt::piece_index_t(2));
  // The third value does not fit in 32 bits, so a record that narrowed it would fail the
  // comparison of the files.
  const std::vector<FileIdentity> files = {{"movie (1).bin", 100000, 1234567890123, 42, 7}};
  auto r = decodeResume(encodeResume(p, "movie (1).bin", files));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->params.ti);
  EXPECT_TRUE(sameTorrent(r->params.ti->info_hashes(), p.info_hashes));
  EXPECT_TRUE(sameTorrent(r->params.info_hashes, p.info_hashes));
  ASSERT_EQ(r->params.have_pieces.size(), p.have_pieces.size());
  EXPECT_TRUE(r->params.have_pieces.get_bit(lt::piece_index_t(2)));
  EXPECT_FALSE(r->params.have_pieces.get_bit(lt::piece_index_t(1)));
  EXPECT_EQ(r->name, "movie (1).bin");
  EXPECT_EQ(r->files, files);

  // The last two are well-formed bencoding of the wrong shape: an empty list, and a dictionary
  // whose "info" is the integer 1.
  for (std::string junk : {"", "not bencoded", "le", "d4:infoi1ee"}) {
    EXPECT_FALSE(decodeResume(junk)) << junk;
  }
}

TEST(ResumeRecord, VouchesOnlyForTheDataItRecorded) {
  const FileIdentity a{"T/a", 10, 100, 1, 1}, b{"T/b", 20, 200, 2, 1};
  ResumeRecord r;
  r.name = "T";
  r.files = {a, b};
  // Each altered copy differs from b in one field: touched has mtimeNs 201 instead of 200,
  // replaced has inode 9 instead of 2. The size stays 20 in both, so size alone cannot tell them
  // apart.
  FileIdentity touched = b;
  touched.mtimeNs += 1;
  FileIdentity replaced = b;
  replaced.inode = 9;
  using OnDisk = std::vector<std::pair<std::string, std::optional<FileIdentity>>>;
  struct Case {
    const char* name;
    std::string top;
    // Path and identity of what is there now; nullopt stands for a path with no file.
    OnDisk onDisk;
    bool vouches;
  };
  // The match has to hold both ways: an extra path (T/c) is refused, and so is a recorded path
  // that is not asked about (T/b in the last case).
  const Case cases[] = {
      {"as it was left", "T", {{"T/a", a}, {"T/b", b}}, true},
      {"another name", "T (1)", {{"T/a", a}, {"T/b", b}}, false},
      {"written since", "T", {{"T/a", a}, {"T/b", touched}}, false},
      {"put in its place", "T", {{"T/a", a}, {"T/b", replaced}}, false},
      {"gone", "T", {{"T/a", a}, {"T/b", std::nullopt}}, false},
      {"a file where none was", "T", {{"T/a", a}, {"T/b", b}, {"T/c", a}}, false},
      {"one the torrent no longer has", "T", {{"T/a", a}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recordVouchesFor(r, c.top, c.onDisk), c.vouches) << c.name;
  }
  // A record without files, or from before a name was chosen, vouches for nothing.
  ResumeRecord bare;
  bare.name = "T";
  EXPECT_FALSE(recordVouchesFor(bare, "T", {{"T/a", std::nullopt}}));
  ResumeRecord unnamed = r;
  // Asked with an equally empty name and matching files, so only the rule about unnamed records
  // can refuse it.
  unnamed.name.clear();
  EXPECT_FALSE(recordVouchesFor(unnamed, "", {{"T/a", a}, {"T/b", b}}));
}

TEST(ResumeRecord, FilesAreWrittenWholeAndReadOnlyWhenRegular) {
  zelto::test::ScratchDir dir;
  const std::string path = (dir / "x.resume").string();
  ASSERT_TRUE(writeResumeFile(path, "first"));
  ASSERT_TRUE(writeResumeFile(path, "second"));
  EXPECT_EQ(readResumeFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The single entry shows that two writes leave no temporary file beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The link leads to a readable record, so a reader that followed it would return "second"
  // instead of refusing.
  fs::create_symlink(path, dir / "link.resume");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.resume").c_str(), 0600), 0);
  for (const char* other : {"link.resume", "fifo.resume", "none.resume"}) {
    EXPECT_FALSE(readResumeFile((dir / other).string())) << other;
  }
  // The folder "no" does not exist: the write reports failure rather than creating it.
  EXPECT_FALSE(writeResumeFile((dir / "no" / "x.resume").string(), "x"));

  // Dereferenced unchecked, which relies on x.resume still being the regular file written above;
  // its size of 6 is the length of "second".
  const FileIdentity id = *identityOf(dir.path().string(), "x.resume");
  EXPECT_EQ(id.size, 6);
  EXPECT_FALSE(identityOf(dir.path().string(), "link.resume"));
  EXPECT_FALSE(identityOf(dir.path().string(), "fifo.resume"));
}
