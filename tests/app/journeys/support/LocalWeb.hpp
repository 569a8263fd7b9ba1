// A private nginx on 127.0.0.1 serving a folder of real files, as a web server does: sendfile,
// ranges, keep-alive, and paced locations whose per-connection limits make a download of many
// connections run at tens of MB/s. One process, no workers, so that it needs no user switch.
//
//   /files/<name>   as fast as loopback goes
//   /paced/<name>   2 MB/s per connection: 32 MB/s for a download of 16 connections
//   /steady/<name>  1 MB/s per connection: 16 MB/s, a file of 160 MB takes about ten seconds
//   /slow/<name>    256 KB/s per connection: a download that stays unfinished for a while
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelto::test {

class LocalWeb {
 public:
  // Starts nginx on a free port; throws with nginx's own words when it cannot.
  explicit LocalWeb(std::filesystem::path folder);
  ~LocalWeb();
  LocalWeb(const LocalWeb&) = delete;
  LocalWeb& operator=(const LocalWeb&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& www() const { return www_; }
  // "http://127.0.0.1:<port>/<location>/<name>"
  std::string url(const std::string& location, const std::string& name) const;

  // A file of `size` pseudo-random bytes from `seed` (no two blocks alike, so a misplaced range
  // shows); returns its SHA-256.
  std::string addFile(const std::string& name, int64_t size, uint64_t seed);
  // A sparse file of zeros: sizes a test needs only to take time.
  void addSparseFile(const std::string& name, int64_t size);

 private:
  std::filesystem::path folder_;
  std::filesystem::path www_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zelto::test
