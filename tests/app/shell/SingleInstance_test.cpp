/*
 * Checks how a second launch hands its links to the running one over a Unix stream socket, from
 * raw frames up to whole launches through claim() and listen(). A frame is a four-byte length,
 * highest byte first, followed by a JSON object with the links and an activation token. The server
 * works on the main thread's Qt loop, so a client that waits for a reply has to run on another
 * thread while the main thread turns that loop. The final test covers the choice of the private
 * folder that holds the socket.
 */
#include "shell/SingleInstance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include <QCoreApplication>

#include "QtWait.hpp"
#include "ScratchDir.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runUntil;
using test::ScratchDir;

// Runs fn on a thread while the main thread turns Qt's loop, which the server needs.
template <class Fn>
auto offMainThread(Fn fn) {
  // std::launch::async forces a real thread. A deferred call would never report ready, and get()
  // would then run fn on the main thread, where it would block the loop it waits for.
  auto future = std::async(std::launch::async, std::move(fn));
  // EXPECT rather than ASSERT, because gtest's fatal checks cannot return from a function that has
  // a result. If the wait runs out, get() still blocks until fn ends.
  EXPECT_TRUE(runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
  return future.get();
}

// Returns a connected descriptor that the caller must close, or -1 when nobody listens at the
// path.
int connectRaw(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, so the path stays
  // terminated even when it is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  // Both an orderly close (0) and an error (-1) end the loop, so the result is whatever had
  // arrived until then, possibly nothing.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Packs a length as four bytes, highest first: 5 becomes 00 00 00 05, and 204800 becomes 00 03 20
// 00. The braces build the string from a list of characters, so zero bytes are kept and the size
// is always 4.
std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

class InstanceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads accept anew on each call, so a test can turn the server from accepting to
    // refusing midway.
    server = std::make_unique<InstanceServer>([this](const ForwardRequest& r) {
      received.push_back(r);
      return accept;
    });
    ASSERT_TRUE(server->listen(socket));
  }

  ScratchDir dir;
  fs::path socket = dir / "instance";
  bool accept = true;
  std::vector<ForwardRequest> received;
  // Declared last and so destroyed first, before the list its handler writes to and the folder its
  // socket lies in.
  std::unique_ptr<InstanceServer> server;
};

TEST_F(InstanceServerTest, TakesLinksAndAnswersWhetherTheyWereAdded) {
  ForwardRequest request{{"magnet:?xt=urn:btih:1", "file:///t/a.torrent"}, "tok-1"};
  EXPECT_EQ(offMainThread([&] { return sendToPrimary(socket, request, 10s); }),
            SendResult::accepted);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].urls, request.urls);
  EXPECT_EQ(received[0].token, "tok-1");

  accept = false;  // a quitting primary
  EXPECT_EQ(offMainThread([&] { return sendToPrimary(socket, request, 10s); }),
            SendResult::refused);
  // A refused request has still reached the handler; only the answer differs.
  EXPECT_EQ(received.size(), 2u);
}

TEST_F(InstanceServerTest, ClosesWithoutAReplyOnABadFrame) {
  // The last three lengths match their bodies exactly, for example 12 for {"urls":[1]}, so those
  // frames are complete and fail on their content. The first two consist of a length alone, which
  // must be enough to reject them.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zero length", header(0)},
      {"over 1 MiB", header(maxFrameBytes + 1)},
      {"bad JSON", header(5) + "{urls"},
      {"no list of links", header(2) + "{}"},
      {"a link that is not a string", header(12) + "{\"urls\":[1]}"},
  };
  for (const auto& c : cases) {
    std::string reply = offMainThread([&] {
      int fd = connectRaw(socket);
      // A failed connect returns a text of its own, since an empty string would pass as the
      // expected silent close.
      if (fd < 0) return std::string("no connection");
      // The server may close first, and without MSG_NOSIGNAL a write to a closed socket would
      // raise SIGPIPE and end the test process.
      send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
      std::string got = readToEnd(fd);
      close(fd);
      return got;
    });
    EXPECT_EQ(reply, "") << c.name;
  }
  EXPECT_TRUE(received.empty());
}

TEST_F(InstanceServerTest, ClosesASilentConnection) {
  std::string reply = offMainThread([&] {
    int fd = connectRaw(socket);
    // The size is given explicitly because both bytes are zero and a string length would come out
    // as 0.
    send(fd, "\0\0", 2, MSG_NOSIGNAL);  // half a length, then nothing
    std::string got = readToEnd(fd);
    close(fd);
    return got;
  });
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(runUntil([&] { return server->clientCount() == 0; }));
}

TEST_F(InstanceServerTest, ServesAtMostEightClientsAtOnce) {
  std::vector<int> idle;
  // These connects can run on the main thread: on a listening Unix socket, connect() finishes once
  // the connection is queued, before the server accepts it.
  for (int i = 0; i < InstanceServer::maxClients; ++i) idle.push_back(connectRaw(socket));
  // All eight must be accepted before the next client comes, or that one could take a free slot.
  ASSERT_TRUE(runUntil([&] { return server->clientCount() == InstanceServer::maxClients; }));
  std::string ninth = offMainThread([&] {
    int fd = connectRaw(socket);
    std::string got = readToEnd(fd);
    close(fd);
    return got;
  });
  EXPECT_EQ(ninth, "");
  EXPECT_EQ(server->clientCount(), InstanceServer::maxClients);
  for (int fd : idle) close(fd);
  EXPECT_TRUE(runUntil([&] { return server->clientCount() == 0; }));
  // Room again.
  EXPECT_EQ(offMainThread([&] {
              return sendToPrimary(socket, {{"magnet:?xt=1"}, ""}, 10s);
            }),
            SendResult::accepted);
}

TEST_F(InstanceServerTest, ClientsThatTrickleTheirBytesAreClosedWithinTheLimit) {
  // Eight clients that each send a byte now and then: a limit that started over with every
  // byte would let them hold every slot for good.
  std::atomic<int> closedWithoutReply = 0;
  // Declared after the counter, and jthread joins when destroyed, so the threads end before the
  // counter does even if an ASSERT leaves the test early.
  std::vector<std::jthread> clients;
  for (int i = 0; i < InstanceServer::maxClients; ++i) {
    clients.emplace_back([&] {
      int fd = connectRaw(socket);
      if (fd < 0) return;
      // Promises a body of 100 bytes. At one byte per 500 ms it would take about 50 seconds to
      // complete, so the frame is still unfinished when the server's limit strikes.
      std::string head = header(100);
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) != 0) break;  // closed (or an unexpected reply)
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      }
      if (readToEnd(fd).empty()) ++closedWithoutReply;
      close(fd);
    });
  }
  ASSERT_TRUE(runUntil([&] { return server->clientCount() == InstanceServer::maxClients; }));
  ASSERT_TRUE(runUntil([&] { return server->clientCount() == 0; }));
  EXPECT_EQ(offMainThread([&] {
              return sendToPrimary(socket, {{"magnet:?xt=1"}, ""}, 10s);
            }),
            SendResult::accepted);
  // Joins all client threads, so the counter is final when it is read below.
  clients.clear();
  EXPECT_EQ(closedWithoutReply, InstanceServer::maxClients);
  ASSERT_EQ(received.size(), 1u);
}

TEST_F(InstanceServerTest, AnActivationTokenThatIsNoTokenIsDroppedAndTheLinksStillCount) {
  const struct {
    const char* name;
    std::string token;
    std::string kept;
  } cases[] = {
      {"a launcher's token", "zelto-42_TIME1234", "zelto-42_TIME1234"},
      {"200 KB", std::string(200 * 1024, 'a'), ""},
      {"a line break", "a\nb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received.clear();
    // dump() writes the line break as an escape, so each frame is valid JSON and only the token
    // itself is in question. The 200 KB token also stays well below the 1 MiB frame limit.
    std::string body = nlohmann::json{{"urls", {"magnet:?xt=1"}}, {"token", c.token}}.dump();
    std::string reply = offMainThread([&] {
      int fd = connectRaw(socket);
      std::string frame = header(static_cast<uint32_t>(body.size())) + body;
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      std::string got = readToEnd(fd);
      close(fd);
      return got;
    });
    EXPECT_NE(reply.find("true"), std::string::npos);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].urls, std::vector<std::string>{"magnet:?xt=1"});
    EXPECT_EQ(received[0].token, c.kept);
  }
  // A launch with such a token in its environment sends none.
  received.clear();
  EXPECT_EQ(offMainThread([&] {
              return sendToPrimary(socket, {{"magnet:?xt=2"}, std::string(200 * 1024, 'a')}, 10s);
            }),
            SendResult::accepted);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].token, "");
}

// The answer leaves before the work the links bring: the handler posts that work for the next
// turn of the loop, and here the work holds the main thread until the launch has its answer.
// A launch forwarding thousands of links must not wait for them all to be added.
TEST(InstanceServerAnswer, LeavesBeforeTheLinksAreWorkedThrough) {
  ScratchDir dir;
  std::promise<SendResult> answer;
  std::shared_future<SendResult> heard = answer.get_future().share();
  bool worked = false, answeredFirst = false;
  InstanceServer server([&](const ForwardRequest&) {
    QMetaObject::invokeMethod(
        qApp,
        [&] {
          // Holds the main thread for up to 20 s, longer than the 10 s given to sendToPrimary(). A
          // launch that gave up would also make the future ready, which is why the last check asks
          // for accepted.
          answeredFirst = heard.wait_for(20s) == std::future_status::ready;
          worked = true;
        },
        Qt::QueuedConnection);
    return true;
  });
  ASSERT_TRUE(server.listen(dir / "instance"));
  std::thread launch([&] {
    answer.set_value(sendToPrimary(dir / "instance", {{"magnet:?xt=1"}, ""}, 10s));
  });
  EXPECT_TRUE(runUntil([&] { return worked; }));
  launch.join();
  EXPECT_TRUE(answeredFirst);
  EXPECT_EQ(heard.get(), SendResult::accepted);
}

TEST(SingleInstance, TheFirstIsPrimaryAndASecondForwardsToIt) {
  ScratchDir dir;
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.claim({}).primary);
  std::vector<ForwardRequest> received;
  first.listen([&](const ForwardRequest& r) {
    received.push_back(r);
    return true;
  });
  auto outcome = offMainThread([&] {
    // The second instance lives wholly on the worker thread, because its claim() waits for a reply
    // that the main thread's loop has to produce.
    SingleInstance second(dir.path());
    return second.claim({{"magnet:?xt=1"}, ""});
  });
  EXPECT_FALSE(outcome.primary);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.message, "");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].urls, std::vector<std::string>{"magnet:?xt=1"});
}

TEST(SingleInstance, ALockHeldWithoutAServerEndsTheWaitWithAMessage) {
  ScratchDir dir;
  SingleInstance starting(dir.path());
  ASSERT_TRUE(starting.claim({}).primary);  // holds the lock, not yet listening
  SingleInstance second(dir.path());
  // No helper thread is needed here: nothing is listening, so claim() ends its wait by itself.
  auto outcome = second.claim({});
  EXPECT_FALSE(outcome.primary);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.message, "Zelto is starting but did not answer.");
}

TEST(SingleInstance, ACrashedRunsSocketFileIsReplaced) {
  ScratchDir dir;
  dir.write("instance", "");  // left behind; nobody listens
  SingleInstance primary(dir.path());
  ASSERT_TRUE(primary.claim({}).primary);
  int calls = 0;
  primary.listen([&](const ForwardRequest&) { return ++calls, true; });
  // An empty request is still a request: it reaches the handler once and is accepted.
  EXPECT_EQ(offMainThread([&] { return sendToPrimary(primary.socketPath(), {}, 10s); }),
            SendResult::accepted);
  EXPECT_EQ(calls, 1);
}

// lstat() looks at a link itself rather than its target. The mask drops the file type but keeps
// the setuid, setgid and sticky bits, so a comparison with 0700 is exact. If the path is missing
// the result is 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(InstanceFolder, IsTheUsersOwnPrivateFolder) {
  ScratchDir dir;
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "tmp");
  Paths paths;
  paths.tmpDir = dir / "tmp";
  // The user's id in the name keeps users who share one temporary folder apart.
  const fs::path tmpFolder = dir / "tmp" / ("zelto-" + std::to_string(getuid()));

  paths.runtimeDir = dir / "run";
  EXPECT_EQ(instanceFolder(paths), dir / "run" / "zelto");
  EXPECT_EQ(modeOf(dir / "run" / "zelto"), 0700u);

  chmod((dir / "run" / "zelto").c_str(), 0755);
  EXPECT_EQ(instanceFolder(paths), dir / "run" / "zelto") << "tightened";
  EXPECT_EQ(modeOf(dir / "run" / "zelto"), 0700u);

  fs::remove(dir / "run" / "zelto");
  // The target does not exist, and need not: a link in this place is enough to pass over the
  // runtime folder.
  fs::create_directory_symlink(dir / "elsewhere", dir / "run" / "zelto");
  EXPECT_EQ(instanceFolder(paths), tmpFolder) << "a link in the runtime folder";

  // A Unix socket address on Linux holds 108 bytes of path, and this folder name alone has 121.
  paths.runtimeDir = fs::path("/") / std::string(120, 'r');
  EXPECT_EQ(instanceFolder(paths), tmpFolder) << "a socket path too long";

  paths.runtimeDir.reset();
  EXPECT_EQ(instanceFolder(paths), tmpFolder);
  EXPECT_EQ(modeOf(tmpFolder), 0700u);

  chmod(tmpFolder.c_str(), 0755);  // in a shared folder only an exact 0700 is trusted
  // With no runtime folder set and the fallback turned down, no folder is left to offer. The
  // runtime folder with the same 0755 mode was tightened instead.
  EXPECT_EQ(instanceFolder(paths), std::nullopt);
}

}  // namespace
}  // namespace zelto
