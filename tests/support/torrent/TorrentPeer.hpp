// A libtorrent session on 127.0.0.1 inside the test process: the other end of the torrent
// helper's transfers, seeding a generated file or fetching it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelto::test {

struct TorrentFixture {
  std::string name;                   // the file's name, also the torrent's name
  std::filesystem::path seedDir;      // holds the file under its name
  std::filesystem::path torrentFile;  // the ".torrent"
  std::string infoHashHex;
  std::string content;  // a single file's
  // A folder torrent's files: the path below the folder, and the content.
  std::vector<std::pair<std::string, std::string>> files;

  // A magnet link naming the torrent and the given peers on 127.0.0.1.
  std::string magnet(const std::vector<int>& peerPorts) const;
};

// A random file of `size` bytes and its v1 ".torrent" in `dir`.
TorrentFixture makeTorrent(const std::filesystem::path& dir, const std::string& name, size_t size,
                           const std::optional<std::string>& announce = std::nullopt);

// A folder `name` holding random files of the given sizes (paths below the folder), and its
// v1 ".torrent" in `dir`. The files named in `executable` carry the executable attribute.
TorrentFixture makeFolderTorrent(const std::filesystem::path& dir, const std::string& name,
                                 const std::vector<std::pair<std::string, size_t>>& files,
                                 const std::vector<std::string>& executable = {});

class TorrentPeer {
 public:
  // uploadLimit in bytes per second, 0 for none. Loopback peers obey it like any other.
  // There is no peer exchange: a session meets only the peers it is told of, so a test knows
  // who sent what to whom.
  // servesMetadata false: a peer that cannot give a magnet its metadata.
  explicit TorrentPeer(int uploadLimit = 0, bool servesMetadata = true);
  ~TorrentPeer();
  TorrentPeer(const TorrentPeer&) = delete;
  TorrentPeer& operator=(const TorrentPeer&) = delete;

  int port() const;
  // Seeds the fixture's file from its folder.
  void seed(const TorrentFixture& f);
  // Fetches the fixture's torrent into `dir`.
  void leech(const TorrentFixture& f, const std::filesystem::path& dir);
  void connect(int port);

  int64_t totalDone() const;
  int64_t payloadDownloaded() const;  // from every peer, this session
  int64_t payloadUploaded() const;    // to every peer, this session
  bool isSeeding() const;
  void waitUntilSeeding() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Just enough of a BitTorrent peer to announce metadata of `announced` bytes for any torrent
// and to answer every request for it with a piece of that size: a peer no magnet can get its
// metadata from.
class OversizedMetadataPeer {
 public:
  explicit OversizedMetadataPeer(int64_t announced);
  ~OversizedMetadataPeer();
  OversizedMetadataPeer(const OversizedMetadataPeer&) = delete;
  OversizedMetadataPeer& operator=(const OversizedMetadataPeer&) = delete;

  int port() const { return port_; }
  int handshakes() const;  // BitTorrent handshakes answered
  int requests() const;    // metadata requests received

 private:
  void acceptLoop();
  void serve(int fd);

  const int64_t announced_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
  bool stopping_ = false;
  int handshakes_ = 0;
  int requests_ = 0;
};

}  // namespace zelto::test
