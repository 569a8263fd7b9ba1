// One Zelto per user: the first process holds a lock and a local socket in the runtime folder;
// a later launch hands its links to it and exits. Two processes on one state file, inbox and
// set of part files would corrupt them.
#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Paths.hpp"

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace zelto {

struct ForwardRequest {
  std::vector<std::string> urls;  // absolute URLs
  std::string token;              // the launcher's activation token, or ""
};

// Activation tokens are short printable words; anything longer than this, or with other bytes,
// is no token: it would only swell the environment that every helper program inherits.
inline constexpr size_t maxTokenBytes = 4096;
bool isActivationToken(const std::string& token);

// <runtime>/zelto, else <tmp>/zelto-<uid>, created 0700; none when neither is the user's own
// private folder or the socket's path would not fit.
std::optional<std::filesystem::path> instanceFolder(const Paths& paths);

// Frames on the socket: a 4-byte big-endian length, then UTF-8 JSON.
inline constexpr uint32_t maxFrameBytes = 1 << 20;

enum class SendResult { accepted, refused, noServer, noAnswer };
// A plain AF_UNIX client with poll time-outs, usable before any Qt application exists.
SendResult sendToPrimary(const std::filesystem::path& socket, const ForwardRequest& request,
                         std::chrono::milliseconds wait);

class InstanceServer;

class SingleInstance {
 public:
  struct Outcome {
    bool primary = false;
    int exitCode = 0;     // for a launch that is not the primary
    std::string message;  // printed by main() when not empty
  };

  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Forwards to a running primary, or takes the lock and makes this process the primary.
  // Blocks for up to a few seconds; before the QApplication.
  Outcome claim(const ForwardRequest& request);

  // As the primary, once the QApplication exists. onRequest answers whether the links were
  // taken; it runs on the main thread and must not block. A failed listen is logged.
  void listen(std::function<bool(const ForwardRequest&)> onRequest);
  void stopListening();

  std::filesystem::path socketPath() const { return folder_ / "instance"; }

 private:
  std::filesystem::path folder_;
  int lockFd_ = -1;  // flock()ed while this process is the primary
  std::unique_ptr<InstanceServer> server_;
};

// The primary's side of the socket.
class InstanceServer : public QObject {
  Q_OBJECT
 public:
  static constexpr int maxClients = 8;
  // From the connection to the reply, however the client trickles its bytes.
  static constexpr std::chrono::milliseconds exchangeLimit{2000};

  InstanceServer(std::function<bool(const ForwardRequest&)> onRequest, QObject* parent = nullptr);
  ~InstanceServer() override;
  bool listen(const std::filesystem::path& socket);
  int clientCount() const { return static_cast<int>(clients_.size()); }

 private:
  struct Client;
  void accept();
  void read(Client* c);
  void drop(Client* c);

  std::function<bool(const ForwardRequest&)> onRequest_;
  QLocalServer* server_;
  std::vector<Client*> clients_;  // children of this object, deleted later when dropped
};

}  // namespace zelto
