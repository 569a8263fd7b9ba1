// Keeps a magnet from waiting forever on peers that cannot give it metadata: a peer that
// announces metadata above the limit is dropped at its handshake (libtorrent would ask it for
// the first piece again and again), and the helper gives up once none gave usable metadata for
// a while after the first such peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <libtorrent/extensions.hpp>

namespace zelto::helper {

class MetadataGuard {
 public:
  explicit MetadataGuard(int64_t limit) : limit_(limit) {}

  // For the front of a session's extensions, so that it sees each handshake first.
  static std::shared_ptr<lt::plugin> plugin(std::shared_ptr<MetadataGuard> guard);

  // From libtorrent's network thread: whether a peer announcing `size` bytes may stay.
  bool admits(int64_t size);

  // When the first peer was dropped, and the largest size one announced.
  std::optional<std::chrono::steady_clock::time_point> firstRefusal() const;
  int64_t largestRefused() const { return largest_.load(); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> firstRefusalNs_{0};
  std::atomic<int64_t> largest_{0};
};

}  // namespace zelto::helper
