/*
 * Runs a private nginx on a free loopback port and fills the folder it serves with generated
 * files. The constructor returns only once a connection to the port succeeds, so url() can be used
 * right after it, and files added later need no restart. The locations share one folder and differ
 * only in their rate.
 */
#include "LocalWeb.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TiedProcess.hpp"
#include "engine/Checksum.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {

std::string nginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  throw std::runtime_error("nginx is not installed (scripts/install-deps.sh installs it)");
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel choose, and getsockname() tells the choice. Once
  // the socket closes, another process can take the port before nginx does; the constructor's
  // retry with a new port covers that.
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool connects(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

LocalWeb::LocalWeb(fs::path folder) : folder_(std::move(folder)), www_(folder_ / "www") {
  const std::string nginx = nginxBinary();
  fs::create_directories(www_);
  fs::create_directories(folder_ / "tmp");
  std::string lastError;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    const std::string f = folder_.string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it. With daemon and master off, the started process is the server itself, the
    // one that waitpid() and kill() must reach through pid_. limit_rate counts per request: 1 MiB
    // from /slow/ takes about 4 s, and parallel requests each get the full rate.
    std::ofstream(folder_ / "nginx.conf")
        << "daemon off;\n"
        << "master_process off;\n"
        << "worker_processes 1;\n"
        << "pid " << f << "/nginx.pid;\n"
        << "error_log " << f << "/error.log warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << f << "/tmp/body;\n"
        << "  proxy_temp_path " << f << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << f << "/tmp/fastcgi;\n"
        << "  uwsgi_temp_path " << f << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << f << "/tmp/scgi;\n"
        << "  default_type application/octet-stream;\n"
        << "  sendfile on;\n"
        << "  keepalive_requests 100000;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port_ << ";\n"
        << "    location /files/ { alias " << www_.string() << "/; }\n"
        << "    location /paced/ { alias " << www_.string() << "/; limit_rate 2m; }\n"
        << "    location /steady/ { alias " << www_.string() << "/; limit_rate 1m; }\n"
        << "    location /slow/ { alias " << www_.string() << "/; limit_rate 256k; }\n"
        << "  }\n"
        << "}\n";
    pid_ = startTied({nginx, "-p", f + "/", "-c", f + "/nginx.conf", "-e", f + "/error.log"},
                     f + "/nginx.out");
    if (pid_ < 0) throw std::runtime_error("cannot start nginx");
    // Up when it accepts a connection; gone when the port was taken meanwhile.
    for (int i = 0; i < 500; ++i) {
      if (connects(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Already reaped, so the number may be reused and must not be signalled below.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lastError = readAll(folder_ / "error.log") + readAll(folder_ / "nginx.out");
    // A server that runs but never answered is ended here, because a constructor that throws gets
    // no destructor call.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("nginx did not start: " + lastError);
}

LocalWeb::~LocalWeb() {
  stopTied(pid_);
}

std::string LocalWeb::url(const std::string& location, const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + location + "/" + name;
}

std::string LocalWeb::addFile(const std::string& name, int64_t size, uint64_t seed) {
  const fs::path p = www_ / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // xorshift64*, seeded per file: fast enough for hundreds of MB.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  // One block is 131072 words of 8 bytes, 1 MiB. A size of 1500000 is written as 1048576 and then
  // 451424 bytes; zero leaves an empty file.
  std::vector<uint64_t> block(1 << 17);
  int64_t left = size;
  while (left > 0) {
    for (auto& w : block) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    const auto n = static_cast<std::streamsize>(
        std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t))));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  // Closed first, so that the checksum also covers bytes still in the stream's buffer.
  out.close();
  return Checksum::sha256(p);
}

void LocalWeb::addSparseFile(const std::string& name, int64_t size) {
  // resize_file() needs an existing file, and truncating drops any older content, so the whole
  // length reads as zeros.
  std::ofstream(www_ / name, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(www_ / name, static_cast<uintmax_t>(size));
}

}  // namespace zelto::test
