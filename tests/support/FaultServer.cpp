/*
 * Runs a Python HTTP server as a child process and lets tests build URLs for it, steer it and read
 * what it saw. The constructor makes a certificate if TLS is wanted, spawns the server with pipes
 * for stdin and stdout, and reads the listening ports from its output. Queries and settings then
 * travel through control(), which opens a new loopback connection per request, and the answers
 * come back as JSON. Apart from that, expectedContent() computes the served bytes locally, so
 * fileMatches() can check a download without asking the server.
 */
#include "FaultServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/Ascii.hpp"
#include "platform/Http.hpp"

extern char** environ;

namespace zelto::test {
namespace {

// File content is made in blocks of this size, each derived only from the seed and its own index,
// so a range can be computed without the bytes before it.
constexpr int64_t kBlock = 4096;

#ifdef ZELTO_PYTHON3
constexpr const char* kPython = ZELTO_PYTHON3;
#else
constexpr const char* kPython = "python3";
#endif

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fault server: " + what);
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void failErrno(const std::string& what) {
  fail(what + ": " + std::system_category().message(errno));
}

// Both ends are close-on-exec, and the struct does not close them itself: whoever creates the pipe
// has to close or keep each end.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) failErrno("pipe2");
  }
};

// Spawns argv with stdin and stdout as given (-1: /dev/null), stderr inherited, and no other
// descriptor of ours: a test's socket held open by a child would hide disconnects.
pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    // dup2 clears close-on-exec on the copy, so the pipe end survives the exec as descriptor 0,
    // and likewise as 1 below.
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // The file actions run in the order added. This one has to come last, because `in` and `out` are
  // themselves usually among the descriptors it closes.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  // The pointers refer into `args`, which outlives the call. The cast only satisfies the signature
  // of posix_spawnp, which does not modify the strings.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error code instead of setting errno, so it is copied there for
  // failErrno().
  if (rc != 0) {
    errno = rc;
    failErrno("spawn " + args[0]);
  }
  return pid;
}

// Waits for the command to end and throws if it exits with a non-zero code or is killed by a
// signal. Its stdout is discarded, but its error messages still reach the test's stderr.
void runQuietly(const std::vector<std::string>& args) {
  pid_t pid = spawn(args, -1, -1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) failErrno("waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " failed");
}

// Reads lines from fd until every wanted "<KEY> <n>" line has arrived; the server's exit ends
// the wait too.
void readPorts(int fd, pid_t pid, std::vector<std::pair<std::string, int*>> wanted) {
  // A read may end in the middle of a line, so the incomplete rest stays in the buffer for the
  // next round.
  std::string buffer;
  size_t found = 0;
  while (found < wanted.size()) {
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file means that the server's stdout is closed. WNOHANG collects the child if it has
    // already exited, without blocking if it has not.
    if (n <= 0) {
      int status = 0;
      waitpid(pid, &status, WNOHANG);
      fail("server exited before listening");
    }
    buffer.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while ((eol = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      for (auto& [key, target] : wanted) {
        // The match is anchored at the start of the line, so "PORT " does not match "TLSPORT
        // 4443". For that line the key has 7 characters, and the number is read from index 8.
        if (line.rfind(key + " ", 0) == 0) {
          *target = std::atoi(line.c_str() + key.size() + 1);
          ++found;
        }
      }
    }
  }
}

std::string tempDirectory() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so the string it was given is afterwards the real
  // path. An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelto-tls-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) failErrno("mkdtemp");
  return pattern;
}

// A blocking loopback connection for a single exchange. It owns its descriptor, and failures
// surface as exceptions.
class Socket {
 public:
  Socket(int port, int seconds) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) failErrno("socket");
    timeval tv{seconds, 0};
    // The limit applies to each receive or send separately, not to the whole exchange. When it
    // expires, the call fails and the loops below throw.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINTR) failErrno("connect");
    }
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void sendAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error, where SIGPIPE would by
      // default kill the test program. A send may also take only part of the data, hence the loop.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno("send");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Collects everything until the peer closes the connection, so it suits only a server that
  // closes after its reply.
  std::string readAll() {
    std::string out;
    char chunk[65536];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno("recv");
      if (n == 0) return out;
      out.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes the lowest byte last: 258 gives six zero bytes, then 1, then 2.
void putBigEndian(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

FaultServer::FaultServer(bool tls) {
  // -I and -S keep the user's Python environment variables and site packages from influencing the
  // server.
  std::vector<std::string> args = {kPython, "-I", "-S",
                                   std::string(ZELTO_TEST_SUPPORT_DIR) + "/fault_server.py"};
  if (tls) {
    tempDir_ = tempDirectory();
    caFile_ = tempDir_ + "/cert.pem";
    std::string key = tempDir_ + "/key.pem";
    // The certificate is self-signed, so the same file serves as the server's certificate and as
    // the CA file for clients. The addresses are listed as IP alternative names because clients
    // check a numeric host against those. The key is left unencrypted so that the server can load
    // it without a passphrase.
    runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", caFile_, "-days",
                "2", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3"});
    args.insert(args.end(), {"--tls-cert", caFile_, "--tls-key", key});
  }
  Pipe in;
  Pipe out;
  pid_t pid = spawn(args, in.fds[0], out.fds[1]);
  // The child has its own copies of these ends. If the write end of `out` stayed open here,
  // readPorts() would never see end of file when the server dies early, and would hang.
  close(in.fds[0]);
  close(out.fds[1]);
  stdinFd_ = in.fds[1];
  std::vector<std::pair<std::string, int*>> wanted = {{"PORT", &port_}};
  if (tls) wanted.push_back({"TLSPORT", &tlsPort_});
  try {
    readPorts(out.fds[0], pid, wanted);
  } catch (...) {
    close(out.fds[0]);
    throw;
  }
  close(out.fds[0]);
}

FaultServer& FaultServer::instance() {
  // Never destroyed: the server lives as long as the process.
  static FaultServer* server = new FaultServer(false);
  return *server;
}

FaultServer& FaultServer::tlsInstance() {
  static FaultServer* server = [] {
    auto* s = new FaultServer(true);
    // atexit takes a plain function, which cannot capture, so the path is kept in a static. It is
    // constructed before the handler is registered and therefore destroyed only after the handler
    // has run.
    static std::string dir = s->tempDir_;
    std::atexit([] {
      std::error_code ec;
      // The overload with an error code reports a failed removal without throwing, since an
      // exception leaving an exit handler would terminate the program.
      std::filesystem::remove_all(dir, ec);
    });
    return s;
  }();
  return *server;
}

std::string FaultServer::url(std::string_view scenario, std::string_view fileName,
                             std::string_view knobs, std::string_view host) const {
  std::string u = "http://" + std::string(host) + ":" + std::to_string(port_) + "/s/" +
                  std::string(scenario) + "/" + std::string(fileName);
  if (!knobs.empty()) u += "?" + std::string(knobs);
  return u;
}

std::string FaultServer::httpsUrl(std::string_view scenario, std::string_view fileName,
                                  std::string_view knobs, std::string_view host) const {
  // The port stays 0 unless the server was started with TLS.
  if (tlsPort_ == 0) fail("httpsUrl needs tlsInstance()");
  std::string u = "https://" + std::string(host) + ":" + std::to_string(tlsPort_) + "/s/" +
                  std::string(scenario) + "/" + std::string(fileName);
  if (!knobs.empty()) u += "?" + std::string(knobs);
  return u;
}

// Uses the plain port on the TLS instance too. The target is sent as given, so callers must have
// percent-encoded it already.
std::string FaultServer::control(std::string_view method, std::string_view target) const {
  // Past the 120 s that the server's own waits last.
  Socket sock(port_, 180);
  // HTTP/1.0 without keep-alive asks the server to close after its reply, and that close is what
  // ends readAll().
  sock.sendAll(std::string(method) + " " + std::string(target) +
               " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  std::string reply = sock.readAll();
  size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos || reply.compare(0, 9, "HTTP/1.1 ") != 0) {
    fail("bad reply to " + std::string(target));
  }
  // The status code follows the 9 characters of "HTTP/1.1 ". For any other code, the exception
  // quotes the status line.
  if (reply.compare(9, 3, "200") != 0) {
    fail(std::string(target) + ": " + reply.substr(0, reply.find("\r\n")));
  }
  return reply.substr(headEnd + 4);
}

nlohmann::json FaultServer::log(std::string_view scenario) const {
  return nlohmann::json::parse(control("GET", "/__log?s=" + std::string(scenario)));
}

nlohmann::json FaultServer::settledLog(std::string_view scenario) const {
  // The result of the wait is not looked at: if requests are still running when the server gives
  // up waiting, the log is returned as it stands.
  waitFor(scenario, "in_flight=0");
  return log(scenario);
}

nlohmann::json FaultServer::settledStats(std::string_view scenario) const {
  waitFor(scenario, "in_flight=0");
  return stats(scenario);
}

namespace {

nlohmann::json waitAnswer(const FaultServer& server, std::string_view scenario,
                          std::string_view counts) {
  return nlohmann::json::parse(
      server.control("GET", "/__wait?s=" + std::string(scenario) + "&" + std::string(counts)));
}

}  // namespace

bool FaultServer::waitFor(std::string_view scenario, std::string_view counts) const {
  return waitAnswer(*this, scenario, counts).at("met").get<bool>();
}

nlohmann::json FaultServer::logWhen(std::string_view scenario,
                                    const std::function<bool(const nlohmann::json&)>& holds) const {
  // The count of changes read before the log: a change in between ends the next wait at once.
  auto changes = waitAnswer(*this, scenario, "").at("changes").get<int64_t>();
  for (;;) {
    nlohmann::json entries = log(scenario);
    if (holds(entries)) return entries;
    auto answer = waitAnswer(*this, scenario, "changes!=" + std::to_string(changes));
    // Nothing changed within the server's limit, so this log may not satisfy `holds`, and the
    // caller has to check it.
    if (!answer.at("met").get<bool>()) return log(scenario);
    // This count is again older than the log read next, so the loop keeps its guarantee. If it is
    // 7 and a request arrives right after log(), "changes!=7" already holds and the log is read
    // again.
    changes = answer.at("changes").get<int64_t>();
  }
}

bool FaultServer::leftDuringHold(const nlohmann::json& entry) {
  // An entry without "held" counts as not held, and "closed_early" is then not looked up. On a
  // held entry it must be present, or at() throws.
  return entry.value("held", false) && entry.at("closed_early").get<bool>();
}

std::vector<std::string> FaultServer::headerValues(const nlohmann::json& entry,
                                                   std::string_view name) {
  // A header that was sent several times gives one element per occurrence, in log order. One that
  // was not sent gives an empty list.
  std::vector<std::string> out;
  for (auto& h : entry.at("headers")) {
    if (ascii::iequals(h.at(0).get<std::string>(), name)) out.push_back(h.at(1));
  }
  return out;
}

nlohmann::json FaultServer::stats(std::string_view scenario) const {
  return nlohmann::json::parse(control("GET", "/__stats?s=" + std::string(scenario)));
}

void FaultServer::set(std::string_view scenario, std::string_view knobs) const {
  control("POST", "/__set?s=" + std::string(scenario) + "&" + std::string(knobs));
}

void FaultServer::reset(std::string_view scenario) const {
  control("POST", "/__reset?s=" + std::string(scenario));
}

std::string FaultServer::expectedContent(uint64_t seed, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) throw std::invalid_argument("negative range");
  std::string out;
  out.reserve(static_cast<size_t>(length));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char input[16];
  unsigned char block[kBlock];
  // The hash input is 16 bytes: the seed in the first 8, set once, and the block index in the last
  // 8, rewritten for each block.
  putBigEndian(input, seed);
  int64_t pos = offset;
  int64_t end = offset + length;
  while (pos < end) {
    // For offset 5000 and length 5000, the first round uses block 1, skips 904 bytes and takes
    // 3192. The second starts at 8192 in block 2, skips nothing and takes the remaining 1808.
    int64_t index = pos / kBlock;
    int64_t skip = pos % kBlock;
    int64_t take = std::min(kBlock - skip, end - pos);
    putBigEndian(input + 8, static_cast<uint64_t>(index));
    // The digest is initialised anew for each block because finalising ends it. SHAKE128 has no
    // fixed output length, so one call fills the whole block. The null check also covers a failed
    // context allocation.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake128(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), input, sizeof input) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), block, sizeof block) != 1) {
      throw std::runtime_error("shake128 failed");
    }
    out.append(reinterpret_cast<const char*>(block) + skip, static_cast<size_t>(take));
    pos += take;
  }
  return out;
}

::testing::AssertionResult FaultServer::fileMatches(const std::string& path, uint64_t seed,
                                                    int64_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ::testing::AssertionFailure() << path << ": " << std::system_category().message(errno);
  }
  struct stat st {};
  fstat(fd, &st);
  // Comparing sizes first catches a file that has the right content followed by extra bytes, which
  // the loop below would not notice.
  if (st.st_size != size) {
    close(fd);
    return ::testing::AssertionFailure() << path << " has " << st.st_size << " bytes, not " << size;
  }
  constexpr int64_t kChunk = 4 << 20;
  // Comparing in pieces of 4 MiB keeps memory use bounded for large files.
  std::vector<char> buffer(kChunk);
  for (int64_t pos = 0; pos < size;) {
    int64_t want = std::min(kChunk, size - pos);
    ssize_t n = pread(fd, buffer.data(), static_cast<size_t>(want), pos);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here means that the file shrank after its size was checked.
    if (n <= 0) {
      close(fd);
      return ::testing::AssertionFailure() << path << ": short read at " << pos;
    }
    // pread may return less than asked, so only the n bytes read are compared and the position
    // advances by n.
    std::string expected = expectedContent(seed, pos, n);
    if (std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0) {
      int64_t at = pos;
      // This needs no bounds check, because memcmp has just shown that some byte among these n
      // differs.
      while (expected[static_cast<size_t>(at - pos)] == buffer[static_cast<size_t>(at - pos)]) {
        ++at;
      }
      close(fd);
      return ::testing::AssertionFailure()
             << path << " differs from seed " << seed << " first at byte " << at;
    }
    pos += n;
  }
  close(fd);
  return ::testing::AssertionSuccess();
}

std::string FaultServer::knobValue(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (ascii::isAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
        c == '/' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string FaultServer::uniqueScenario() {
  static std::atomic<int> counter{0};
  std::string name = "global";
  // Outside a running test there is no test info, and the name stays "global".
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
  }
  // Parameterised tests have slashes in their names, which would split the URL path, so every
  // character outside this set becomes an underscore.
  for (char& c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  // The counter keeps ids apart even when one test asks twice or two names become equal above. It
  // is atomic, so threads may call this at the same time.
  return name + "-" + std::to_string(++counter);
}

}  // namespace zelto::test
