#include "TorrentPeer.hpp"

#include <chrono>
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
  lt::create_torrent ct(fst, 64 * 1024, lt::create_torrent::v1_only);
  if (announce) ct.add_tracker(*announce);
  lt::set_piece_hashes(ct, f.seedDir.string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  f.torrentFile = dir / (f.name + ".torrent");
  std::ofstream(f.torrentFile, std::ios::binary).write(buf.data(), buf.size());
  lt::torrent_info ti(f.torrentFile.string());
  f.infoHashHex = lt::aux::to_hex(ti.info_hashes().v1);
}

// Until `done` holds, woken by the session's status alerts (listening, a torrent's state).
void waitForStatus(lt::session& ses, const std::function<bool()>& done) {
  std::vector<lt::alert*> alerts;
  while (!done()) {
    ses.wait_for_alert(std::chrono::hours(24));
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
                                 const std::vector<std::pair<std::string, size_t>>& files) {
  TorrentFixture f;
  f.name = name;
  f.seedDir = dir / "seed";
  for (const auto& [path, size] : files) {
    f.files.emplace_back(path, randomBytes(size));
    writeBytes(f.seedDir / name / path, f.files.back().second);
  }
  writeTorrentFile(f, dir, std::nullopt);
  return f;
}

struct TorrentPeer::Impl {
  std::unique_ptr<lt::session> ses;
  lt::torrent_handle handle;
};

TorrentPeer::TorrentPeer(int uploadLimit) : impl_(std::make_unique<Impl>()) {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  s.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.1");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  s.set_bool(lt::settings_pack::ssrf_mitigation, false);
  s.set_int(lt::settings_pack::upload_rate_limit, uploadLimit);
  s.set_int(lt::settings_pack::alert_mask, lt::alert_category::status);
  lt::session_params params(s);
  params.extensions.clear();
  impl_->ses = std::make_unique<lt::session>(std::move(params));
  impl_->ses->add_extension(&lt::create_ut_metadata_plugin);
  lt::ip_filter f;
  auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  impl_->ses->set_peer_class_filter(f);
  waitForStatus(*impl_->ses, [this] { return impl_->ses->listen_port() != 0; });
}

TorrentPeer::~TorrentPeer() = default;

int TorrentPeer::port() const {
  return impl_->ses->listen_port();
}

void TorrentPeer::seed(const TorrentFixture& f) {
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(f.torrentFile.string());
  atp.save_path = f.seedDir.string();
  atp.flags |= lt::torrent_flags::seed_mode;
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  impl_->handle = impl_->ses->add_torrent(std::move(atp));
}

void TorrentPeer::leech(const TorrentFixture& f, const fs::path& dir) {
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(f.torrentFile.string());
  atp.save_path = dir.string();
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  impl_->handle = impl_->ses->add_torrent(std::move(atp));
}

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

void TorrentPeer::waitUntilSeeding() const {
  waitForStatus(*impl_->ses, [this] { return isSeeding(); });
}

}  // namespace zelto::test
