#include "TorrentPeer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
// libtorrent is not built with ThreadSanitizer, so its own synchronisation is invisible to it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libtorrent-rasterbar.so\n";
}
#endif

namespace zelto::test {

std::string TorrentFixture::magnet(const std::vector<int>& peerPorts) const {
  std::string m = "magnet:?xt=urn:btih:" + infoHashHex + "&dn=" + name;
  for (int p : peerPorts) m += "&x.pe=127.0.0.1:" + std::to_string(p);
  return m;
}

namespace {

std::string randomBytes(size_t size) {
  // One generator serves all calls and is seeded once per process, so a later file continues the
  // sequence instead of repeating the earlier content.
  static std::mt19937_64 rng(std::random_device{}());
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void writeBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The ".torrent" for what lies under f.seedDir / f.name.
void writeTorrentFile(TorrentFixture& f, const fs::path& dir,
                      const std::optional<std::string>& announce) {
  lt::file_storage fst;
  lt::add_files(fst, (f.seedDir / f.name).string());
  // Pieces are 64 KiB: a file of 200000 bytes gets three full pieces (196608 bytes) and a last one
  // of 3392. Version 1 only, because the fixture and its magnet link carry the v1 info hash.
  lt::create_torrent ct(fst, 64 * 1024, lt::create_torrent::v1_only);
  if (announce) ct.add_tracker(*announce);
  // The stored paths already begin with f.name, so hashing starts from the folder above it.
  lt::set_piece_hashes(ct, f.seedDir.string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  f.torrentFile = dir / (f.name + ".torrent");
  // The temporary stream is closed at the end of this statement, so the file is complete when it
  // is read back below.
  std::ofstream(f.torrentFile, std::ios::binary).write(buf.data(), buf.size());
  lt::torrent_info ti(f.torrentFile.string());
  f.infoHashHex = lt::aux::to_hex(ti.info_hashes().v1);
  // libtorrent drops some characters from the names it reads (direction overrides): the seed's
  // files move to the names its seeder looks for.
  for (lt::file_index_t i : fst.file_range()) {
    // Both lists come from the same torrent and share their indexes: the first holds the names as
    // they are on disk, the second the names a reader of the torrent gets. Renaming leaves the
    // bytes alone, so the piece hashes still hold.
    fs::path was = f.seedDir / fst.file_path(i), is = f.seedDir / ti.files().file_path(i);
    if (was == is) continue;
    fs::create_directories(is.parent_path());
    fs::rename(was, is);
  }
}

// Until `done` holds, woken by the session's status alerts (listening, a torrent's state).
void waitForStatus(lt::session& ses, const std::function<bool()>& done) {
  std::vector<lt::alert*> alerts;
  while (!done()) {
    // An alert that arrives between the check of done() and this call is still queued, so the wait
    // returns at once and no change is missed. The 24 hours limit one wait, not the whole loop.
    ses.wait_for_alert(std::chrono::hours(24));
    // The alerts themselves are not looked at, but they must be taken out: with a filled queue the
    // next wait would return at once and the loop would spin.
    ses.pop_alerts(&alerts);
  }
}

}  // namespace

TorrentFixture makeTorrent(const fs::path& dir, const std::string& name, size_t size,
                           const std::optional<std::string>& announce) {
  TorrentFixture f;
  f.name = name;
  f.seedDir = dir / "seed";
  f.content = randomBytes(size);
  writeBytes(f.seedDir / name, f.content);
  writeTorrentFile(f, dir, announce);
  return f;
}

TorrentFixture makeFolderTorrent(const fs::path& dir, const std::string& name,
                                 const std::vector<std::pair<std::string, size_t>>& files,
                                 const std::vector<std::string>& executable) {
  TorrentFixture f;
  f.name = name;
  f.seedDir = dir / "seed";
  for (const auto& [path, size] : files) {
    // The fixture keeps the path and bytes of each file, so a test can compare what was downloaded
    // with what was seeded.
    f.files.emplace_back(path, randomBytes(size));
    writeBytes(f.seedDir / name / path, f.files.back().second);
  }
  // libtorrent takes the attribute from the mode of the file it hashes.
  for (const auto& path : executable) {
    fs::permissions(f.seedDir / name / path, fs::perms::owner_exec, fs::perm_options::add);
  }
  writeTorrentFile(f, dir, std::nullopt);
  return f;
}

// The handle is declared after the session and is therefore destroyed before it.
struct TorrentPeer::Impl {
  std::unique_ptr<lt::session> ses;
  lt::torrent_handle handle;
};

TorrentPeer::TorrentPeer(int uploadLimit, bool servesMetadata) : impl_(std::make_unique<Impl>()) {
  lt::settings_pack s;
  // Port 0 lets the system choose a free port, so several peers can run side by side.
  s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  s.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.1");
  // Local discovery, the DHT and port mapping stay off, which keeps the session from looking for
  // peers or routers beyond the test.
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  s.set_bool(lt::settings_pack::ssrf_mitigation, false);
  s.set_int(lt::settings_pack::upload_rate_limit, uploadLimit);
  // waitForStatus() sleeps until an alert comes, so the status category has to be on or it would
  // not wake for the changes it waits for.
  s.set_int(lt::settings_pack::alert_mask, lt::alert_category::status);
  lt::session_params params(s);
  // The parameters come with libtorrent's default plugins, metadata exchange among them. They are
  // dropped so that servesMetadata alone decides whether a magnet download can get its metadata
  // from this peer.
  params.extensions.clear();
  impl_->ses = std::make_unique<lt::session>(std::move(params));
  if (servesMetadata) impl_->ses->add_extension(&lt::create_ut_metadata_plugin);
  lt::ip_filter f;
  // The filter takes a bit mask of peer classes, so the class id becomes a bit position. By
  // default libtorrent exempts local peers from the global rate limits; putting every IPv4 address
  // in the global class makes uploadLimit apply on loopback too.
  auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  impl_->ses->set_peer_class_filter(f);
  // Listening starts in the background. Waiting here means that port() is usable as soon as the
  // constructor returns.
  waitForStatus(*impl_->ses, [this] { return impl_->ses->listen_port() != 0; });
}

// Defined here because destroying the Impl needs its complete type.
TorrentPeer::~TorrentPeer() = default;

int TorrentPeer::port() const {
  return impl_->ses->listen_port();
}

void TorrentPeer::seed(const TorrentFixture& f) {
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(f.torrentFile.string());
  atp.save_path = f.seedDir.string();
  // Seed mode takes the files as complete without hashing them first, so they must already lie
  // under seedDir with the names the torrent gives them.
  atp.flags |= lt::torrent_flags::seed_mode;
  // These flags are set by default and would leave the start to libtorrent's queue; without them
  // the torrent starts right away.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  impl_->handle = impl_->ses->add_torrent(std::move(atp));
}

// Takes the torrent from its file, so unlike a magnet download it needs no metadata from a peer.
// Unlike seed() it does not claim to have the data.
void TorrentPeer::leech(const TorrentFixture& f, const fs::path& dir) {
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(f.torrentFile.string());
  atp.save_path = dir.string();
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  impl_->handle = impl_->ses->add_torrent(std::move(atp));
}

// Needs an earlier seed() or leech(), since the peer is added to that torrent's handle.
void TorrentPeer::connect(int port) {
  impl_->handle.connect_peer(
      lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}

int64_t TorrentPeer::totalDone() const {
  return impl_->handle.status().total_wanted_done;
}

int64_t TorrentPeer::payloadDownloaded() const {
  return impl_->handle.status().all_time_download;
}

int64_t TorrentPeer::payloadUploaded() const {
  return impl_->handle.status().all_time_upload;
}

bool TorrentPeer::isSeeding() const {
  return impl_->handle.status().is_seeding;
}

// Returns at once if the torrent is seeding already. There is no overall time limit, so a leech
// with no source keeps this waiting.
void TorrentPeer::waitUntilSeeding() const {
  waitForStatus(*impl_->ses, [this] { return isSeeding(); });
}

namespace {

// A stream socket may deliver fewer bytes than asked for, so this loops until n have arrived.
// False covers both an error and an end of stream, including the one that the destructor's
// shutdown causes.
bool readExactly(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeExactly(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed by the other end into an error return instead of a
    // SIGPIPE.
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

std::string bigEndian(uint32_t v) {
  // The highest byte goes first: 258 becomes the bytes 0, 0, 1, 2.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// One extension-protocol message (BEP 10).
std::string extended(int id, const std::string& payload) {
  // The length counts the two bytes before the payload as well: the message type 20 and the
  // extended id. A payload of "de" gives a length of 4.
  return bigEndian(static_cast<uint32_t>(payload.size() + 2)) + char(20) + char(id) + payload;
}

// The id this peer announces for metadata messages. The other end puts it in its requests, while
// replies carry the id that the other end announced.
constexpr int ourMetadataId = 3;

}  // namespace

OversizedMetadataPeer::OversizedMetadataPeer(int64_t announced) : announced_(announced) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zeroed, so bind() gets port 0 and the system picks one; getsockname() then
  // writes the chosen port back into addr.
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and the port is known.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

OversizedMetadataPeer::~OversizedMetadataPeer() {
  {
    // Order matters here. Shutting the sockets down wakes threads blocked on them; the acceptor is
    // joined next, after which servers_ can no longer grow; then the serving threads are joined.
    // Descriptors are closed last, so that no thread can still use a number the system has given
    // to something else.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& t : servers_) t.join();
  for (int fd : connections_) ::close(fd);
  ::close(listenFd_);
}

int OversizedMetadataPeer::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

int OversizedMetadataPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void OversizedMetadataPeer::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    // Checking stopping_ and adding the connection under one lock leaves no gap: a new connection
    // is either in the list before the destructor shuts the list down, or it is closed here.
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    connections_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void OversizedMetadataPeer::serve(int fd) {
  static const std::string protocol =
      "\x13"
      "BitTorrent protocol";
  // A handshake has 68 bytes: 20 for the length byte and protocol name, 8 reserved, 20 of info
  // hash from offset 28, and 20 of peer id.
  char hello[68];
  // An encrypted handshake is refused; the other end then retries in the clear.
  if (!readExactly(fd, hello, sizeof hello) || std::string(hello, 20) != protocol) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  std::string reserved(8, '\0');
  reserved[5] = 0x10;  // the extension protocol
  // The info hash is echoed from the caller, so this peer passes as a member of whatever torrent
  // it is asked for. The peer id is 8 + 12 = 20 characters.
  const std::string reply =
      protocol + reserved + std::string(hello + 28, 20) + "-ZT0001-" + std::string(12, 'x');
  std::string handshake = "d1:md11:ut_metadatai" + std::to_string(ourMetadataId) +
                          "ee13:metadata_sizei" + std::to_string(announced_) + "ee";
  if (!writeExactly(fd, reply + extended(0, handshake))) return;
  {
    // Counted once the reply with the announced size has been written in full, not when a
    // connection arrives.
    std::lock_guard lock(mutex_);
    ++handshakes_;
  }
  // Zero means that the other end has not named its id for metadata messages yet.
  int theirMetadataId = 0;
  while (true) {
    char head[4];
    if (!readExactly(fd, head, 4)) return;
    // The casts to uint8_t keep a byte such as 0xFF from being sign-extended as a negative char
    // and spoiling the higher bits.
    uint32_t len = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                   (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
    // Gives up on a message above 1 MiB before allocating for it. The descriptor stays in
    // connections_ for the destructor to close.
    if (len > (1u << 20)) return;
    std::string body(len, '\0');
    if (len > 0 && !readExactly(fd, body.data(), len)) return;
    // Skips keep-alives, which have length 0, and ordinary peer messages; type 20 marks the
    // extension protocol.
    if (len < 2 || body[0] != 20) continue;
    if (body[1] == 0) {
      size_t at = body.find("11:ut_metadatai");
      // The search text is 15 characters long, so the number starts right after it and atoi()
      // stops at the closing "e": "11:ut_metadatai2e" gives 2.
      if (at != std::string::npos) theirMetadataId = std::atoi(body.c_str() + at + 15);
    } else if (body[1] == ourMetadataId && body.find("8:msg_typei0e") != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        // A request counts even if it cannot be answered because the other end's id is unknown.
        ++requests_;
      }
      // The reply is a dictionary followed directly by 16384 bytes of filler, the size of a
      // metadata block. It always names piece 0, whichever piece was asked for, and repeats the
      // announced total.
      std::string piece = "d8:msg_typei1e5:piecei0e10:total_sizei" + std::to_string(announced_) +
                          "ee" + std::string(16384, 'x');
      if (theirMetadataId != 0 && !writeExactly(fd, extended(theirMetadataId, piece))) return;
    }
  }
}

}  // namespace zelto::test
