/*
 * Makes one process per folder the primary and passes the links of later launches to it. claim
 * first tries the socket through sendToPrimary; when nobody listens it tries the file lock, and
 * repeats both while another process holds that lock. The winner calls listen, which runs an
 * InstanceServer on the same socket. A connection carries one framed JSON request and at most one
 * framed reply; the client side works with system calls and a deadline, the server side with the
 * Qt event loop.
 */
#include "shell/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/Log.hpp"

namespace zelto {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One byte stays free for the terminating zero.
constexpr size_t maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;  // 107
// Limits each exchange with the primary and, separately, the wait for the lock in claim.
constexpr std::chrono::milliseconds answerWait{5000};
constexpr std::chrono::milliseconds retryEvery{100};

// The user's own directory, not a link, mode 0700; made so when create is true.
bool isPrivateDir(const fs::path& p, bool tighten) {
  // An entry that already exists is no error yet; the checks below decide whether it will do.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the directory test even when it points
  // to a directory.
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // The mask covers the setuid, setgid and sticky bits too, so the mode must be exactly 0700 to
  // pass without a chmod.
  if ((st.st_mode & 07777) == 0700) return true;
  return tighten && ::chmod(p.c_str(), 0700) == 0;
}

bool socketFits(const fs::path& folder) {
  return (folder / "instance").native().size() <= maxSocketPath;
}

// The length is written with its highest byte first: a body of 300 bytes is preceded by 0, 0, 1,
// 44.
std::string frame(const nlohmann::json& j) {
  std::string body = j.dump();
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

uint32_t frameLength(const char* p) {
  // The cast to unsigned char comes first because plain char may be signed; a byte of 0xff would
  // otherwise spread ones into the higher bytes of the length.
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Stops at zero because poll takes a negative time-out as a wait without end.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// An interrupted poll is repeated with the time that is left, not the full wait. A hang-up or
// socket error also counts as ready; the send or recv that follows then reports it.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // The socket may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool recvExactly(int fd, char* out, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else {
      return false;  // closed without a reply
    }
  }
  return true;
}

std::optional<ForwardRequest> parseRequest(const QByteArray& body) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is not
  // an object and fails the next test.
  auto j = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto urls = j.find("urls");
  if (urls == j.end() || !urls->is_array()) return std::nullopt;
  ForwardRequest r;
  for (const auto& u : *urls) {
    // One entry that is not a string rejects the whole request, whereas a bad token is merely left
    // out.
    if (!u.is_string()) return std::nullopt;
    r.urls.push_back(u.get<std::string>());
  }
  if (auto t = j.find("token"); t != j.end() && t->is_string()) {
    std::string token = t->get<std::string>();
    if (isActivationToken(token)) {
      r.token = std::move(token);
    } else {
      Log::warn(
          [&] { return "activation token of " + std::to_string(token.size()) + " bytes dropped"; });
    }
  }
  return r;
}

}  // namespace

// Only bytes from 0x21 to 0x7e pass. Where char is signed, bytes from 0x80 up are negative and
// fail the first comparison; where it is unsigned, they fail the second. The empty string passes
// and means no token.
bool isActivationToken(const std::string& token) {
  return token.size() <= maxTokenBytes &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::optional<fs::path> instanceFolder(const Paths& paths) {
  // XDG_RUNTIME_DIR is the user's private folder by definition; the shared temporary folder
  // is used only when the folder there is already or becomes exactly the user's own.
  if (paths.runtimeDir) {
    fs::path dir = *paths.runtimeDir / "zelto";
    if (socketFits(dir) && isPrivateDir(dir, true)) return dir;
  }
  fs::path dir = paths.tmpDir / ("zelto-" + std::to_string(::getuid()));
  // In the temporary folder a directory with another mode is refused, not tightened.
  if (socketFits(dir) && isPrivateDir(dir, false)) return dir;
  return std::nullopt;
}

// noServer is returned only before a connection exists, so nothing was sent and the caller may go
// on to the lock. Once connected, a failure is noAnswer, because the primary may already have
// acted on the links.
SendResult sendToPrimary(const fs::path& socketPath, const ForwardRequest& request,
                         std::chrono::milliseconds wait) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SendResult::noServer;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socketPath.native();
  if (path.size() > maxSocketPath) return SendResult::noServer;
  // The structure was zeroed and the length checked, so the copied path ends in a zero byte.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // ENOENT, ECONNREFUSED: nobody listens; EAGAIN: the backlog is full, try again later.
    return SendResult::noServer;
  }
  auto deadline = Clock::now() + wait;
  // The conditional makes a temporary string, whose life the reference extends to the end of the
  // function.
  const std::string& token = isActivationToken(request.token) ? request.token : std::string();
  nlohmann::json j = {{"urls", request.urls}, {"token", token}};
  if (!sendAll(fd, frame(j), deadline)) return SendResult::noAnswer;
  char head[4];
  if (!recvExactly(fd, head, 4, deadline)) return SendResult::noAnswer;
  uint32_t n = frameLength(head);
  // The length is checked before a buffer of that size is allocated.
  if (n == 0 || n > maxFrameBytes) return SendResult::noAnswer;
  std::string body(n, '\0');
  if (!recvExactly(fd, body.data(), n, deadline)) return SendResult::noAnswer;
  auto reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return SendResult::noAnswer;
  auto accepted = reply.find("accepted");
  if (accepted == reply.end() || !accepted->is_boolean()) return SendResult::noAnswer;
  return accepted->get<bool>() ? SendResult::accepted : SendResult::refused;
}

SingleInstance::SingleInstance(fs::path folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  // The server goes while the lock is still held. Closing it removes the socket file, which after
  // the lock's release could already belong to the next primary.
  server_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);  // the lock goes with the descriptor
}

SingleInstance::Outcome SingleInstance::claim(const ForwardRequest& request) {
  // Turns a reply into the result of this launch; an empty optional means that nobody listens and
  // the lock is to be tried.
  auto answered = [](SendResult r) -> std::optional<Outcome> {
    switch (r) {
      case SendResult::accepted:
        return Outcome{false, 0, ""};
      case SendResult::refused:
        return Outcome{false, 1, "Zelto is quitting; the links were not added."};
      case SendResult::noAnswer:
        return Outcome{false, 1, "Zelto is running but did not answer."};
      case SendResult::noServer:
        break;
    }
    return std::nullopt;
  };
  if (auto o = answered(sendToPrimary(socketPath(), request, answerWait))) return *o;

  fs::path lockPath = folder_ / "instance.lock";
  // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would hold the
  // lock after this process had ended.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Outcome{false, 1,
                   "Zelto: cannot open " + lockPath.string() + ": " + std::strerror(errno)};
  }
  // The kernel holds an flock until its holder dies: no guess about staleness.
  auto deadline = Clock::now() + answerWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lockFd_ = fd;
      return Outcome{true, 0, ""};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // The text is built before close, which may change errno.
      std::string message = "Zelto: cannot lock " + lockPath.string() + ": " + std::strerror(errno);
      ::close(fd);
      return Outcome{false, 1, message};
    }
    // Another process holds the lock and is starting up: ask it again shortly. No event loop
    // exists yet, so a plain sleep blocks nothing.
    if (Clock::now() >= deadline) {
      ::close(fd);
      return Outcome{false, 1, "Zelto is starting but did not answer."};
    }
    // The holder takes the lock before it listens, so finding no server is normal here for a
    // while. If the holder dies instead, the next flock succeeds and this process becomes the
    // primary.
    std::this_thread::sleep_for(retryEvery);
    if (auto o = answered(sendToPrimary(socketPath(), request, answerWait))) {
      ::close(fd);
      return *o;
    }
  }
}

void SingleInstance::listen(std::function<bool(const ForwardRequest&)> onRequest) {
  server_ = std::make_unique<InstanceServer>(std::move(onRequest));
  // After a failure this process still holds the lock and stays the primary, but later launches
  // cannot reach it.
  if (!server_->listen(socketPath())) server_.reset();
}

// Only the socket goes. The lock is held until the destructor, so no other launch can become the
// primary while this one shuts down.
void SingleInstance::stopListening() {
  server_.reset();
}

// The state of one connection. The socket is made its child, so deleting the client frees the
// socket and the timer with it.
struct InstanceServer::Client : QObject {
  explicit Client(QObject* parent) : QObject(parent), limit(this) {}
  QLocalSocket* socket = nullptr;
  QByteArray buffer;
  QTimer limit;  // ends the exchange
  bool answered = false;
};

InstanceServer::InstanceServer(std::function<bool(const ForwardRequest&)> onRequest,
                               QObject* parent)
    : QObject(parent), onRequest_(std::move(onRequest)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() {
  // No socket signal should reach read or drop once teardown has begun; the clients are then
  // deleted as children of this object.
  for (Client* c : clients_) c->socket->disconnect(this);
  server_->close();
}

bool InstanceServer::listen(const fs::path& socket) {
  QString path = QString::fromStdString(socket.string());
  // A crashed run's socket file; this process holds the lock, so nobody listens on it.
  QLocalServer::removeServer(path);
  if (server_->listen(path)) return true;
  Log::warn("cannot listen on " + socket.string() + ": " + server_->errorString().toStdString());
  return false;
}

void InstanceServer::accept() {
  // Several connections may be waiting behind one signal, so the queue is emptied.
  while (QLocalSocket* s = server_->nextPendingConnection()) {
    // A client beyond the limit is cut off without a reply, which its launch sees as noAnswer.
    if (clients_.size() >= static_cast<size_t>(maxClients)) {
      s->abort();
      s->deleteLater();
      continue;
    }
    auto* c = new Client(this);
    c->socket = s;
    s->setParent(c);
    c->limit.setSingleShot(true);
    connect(&c->limit, &QTimer::timeout, this, [this, c] { drop(c); });
    connect(s, &QLocalSocket::readyRead, this, [this, c] { read(c); });
    connect(s, &QLocalSocket::disconnected, this, [this, c] { drop(c); });
    // The whole exchange, reply included, ends within the limit; a byte now and then does not
    // restart it, or eight slow clients would hold every slot for good.
    c->limit.start(exchangeLimit);
    // Must come before read, since drop ignores a client that is not in the list.
    clients_.push_back(c);
    read(c);  // bytes may have arrived with the connection
  }
}

// Runs on each arrival and returns until a whole frame is there. For the body {"urls":[]}, 11
// bytes long, it acts once 15 bytes are buffered; bytes after the frame are ignored.
void InstanceServer::read(Client* c) {
  if (c->answered) {
    c->socket->readAll();
    return;
  }
  c->buffer += c->socket->readAll();
  if (c->buffer.size() < 4) return;
  uint32_t n = frameLength(c->buffer.constData());
  // Checking here ends an oversized request before its body is awaited and keeps 4 + n from
  // overflowing.
  if (n == 0 || n > maxFrameBytes) return drop(c);
  if (static_cast<uint32_t>(c->buffer.size()) < 4 + n) return;
  auto request = parseRequest(c->buffer.mid(4, static_cast<qsizetype>(n)));
  if (!request) return drop(c);
  bool accepted = onRequest_(*request);
  std::string reply = frame({{"accepted", accepted}});
  c->answered = true;
  c->socket->write(reply.data(), static_cast<qint64>(reply.size()));
  // Sent now, not when the loop next turns: the links' work is posted for that turn, and a
  // launch waiting behind thousands of them would give up and say it had no answer.
  c->socket->flush();
  // If the peer was already gone, drop may have run during the flush; the client and socket still
  // exist, because their deletion is only scheduled.
  c->socket->disconnectFromServer();  // then "disconnected" drops the client
}

void InstanceServer::drop(Client* c) {
  // The timer and the socket can both lead here; the second call finds nothing and returns.
  auto it = std::find(clients_.begin(), clients_.end(), c);
  if (it == clients_.end()) return;
  clients_.erase(it);
  // Disconnected before abort, whose own "disconnected" signal would otherwise call drop again.
  c->socket->disconnect(this);
  c->limit.disconnect(this);
  c->limit.stop();
  c->socket->abort();
  // Often called from the socket's or the timer's own signal.
  c->deleteLater();
}

}  // namespace zelto
