/*
 * Disconnects peers that announce metadata above a limit, and remembers when that first happened
 * and the largest size seen. libtorrent asks the session plugin for a torrent plugin, and that one
 * for a peer plugin; all three pass on the same shared MetadataGuard, so refusals from every
 * torrent meet there. Its atomics let another thread read the result without a lock.
 */
#include "MetadataGuard.hpp"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_connection_interface.hpp>

namespace zelto::helper {

namespace {

struct PeerGuard final : lt::peer_plugin {
  PeerGuard(lt::peer_connection_handle pc, std::shared_ptr<MetadataGuard> guard)
      : pc_(std::move(pc)), guard_(std::move(guard)) {}

  bool on_extension_handshake(const lt::bdecode_node& h) override {
    if (h.type() != lt::bdecode_node::dict_t) return false;
    // A handshake without the key reads as size 0, which a limit of 0 or more admits.
    if (!guard_->admits(h.dict_find_int_value("metadata_size", 0))) {
      pc_.disconnect(lt::errors::metadata_too_large, lt::operation_t::bittorrent,
                     lt::peer_connection_interface::peer_error);
    }
    return false;  // nothing more to watch on this peer
  }

  lt::peer_connection_handle pc_;
  std::shared_ptr<MetadataGuard> guard_;
};

struct TorrentGuard final : lt::torrent_plugin {
  explicit TorrentGuard(std::shared_ptr<MetadataGuard> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    return std::make_shared<PeerGuard>(pc, guard_);
  }
  std::shared_ptr<MetadataGuard> guard_;
};

struct SessionGuard final : lt::plugin {
  explicit SessionGuard(std::shared_ptr<MetadataGuard> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&,
                                                  lt::client_data_t) override {
    return std::make_shared<TorrentGuard>(guard_);
  }
  std::shared_ptr<MetadataGuard> guard_;
};

}  // namespace

std::shared_ptr<lt::plugin> MetadataGuard::plugin(std::shared_ptr<MetadataGuard> guard) {
  return std::make_shared<SessionGuard>(std::move(guard));
}

bool MetadataGuard::admits(int64_t size) {
  if (size <= limit_) return true;
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t unset = 0;
  // Succeeds only while the field is still 0, so later refusals leave the first time in place.
  firstRefusalNs_.compare_exchange_strong(unset, now);
  // A failed exchange reloads seen, so the loop ends once size is stored or a value at least as
  // large is there. Refusing 300 and then 200 leaves 300.
  for (int64_t seen = largest_.load();
       size > seen && !largest_.compare_exchange_weak(seen, size);) {
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> MetadataGuard::firstRefusal() const {
  int64_t ns = firstRefusalNs_.load();
  if (ns == 0) return std::nullopt;
  // The count is in the steady clock's own ticks, so it goes back through that clock's duration
  // unconverted.
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
}

}  // namespace zelto::helper
