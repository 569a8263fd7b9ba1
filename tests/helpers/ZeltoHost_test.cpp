// test-labels: threaded
// The native-messaging host as a browser runs it: framed JSON on standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "ManagerFixture.hpp"
#include "ScratchDir.hpp"
#include "manager/DownloadManager.hpp"
#include "manager/JobFile.hpp"

extern char** environ;

namespace zelto {
namespace {

namespace fs = std::filesystem;

const fs::path hostProgram = fs::path(ZELTO_BUILD_DIR) / "bin" / "zelto-host";

// Native messaging puts a 32-bit length in the machine's byte order before the JSON. A body of 7
// bytes gives a frame of 11.
std::string frame(const std::string& body) {
  auto len = static_cast<uint32_t>(body.size());
  std::string out(sizeof len, '\0');
  std::memcpy(out.data(), &len, sizeof len);
  return out + body;
}

// The host with its standard input and output on pipes and its data folder in a scratch folder.
class Host {
 public:
  explicit Host(const fs::path& home) {
    int in[2], out[2];
    // Close-on-exec keeps the original descriptors out of the host; the copies made as 0 and 1 do
    // not have the flag. If the host held the write end of its own input, it would never see that
    // input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The complete environment of the host, with nothing inherited from the test. envp points into
    // these strings, so the vector must stay unchanged until the spawn.
    std::vector<std::string> env = {
        "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = hostProgram.string();
    // Browsers pass the calling extension's origin as the first argument.
    std::string origin = "chrome-extension://kbdlpmeafhogncjiklpabemdhfgocnai/";
    char* argv[] = {prog.data(), origin.data(), nullptr};
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed the host's two ends by now. Were the output's write end still open
    // here, reads would not notice that the host has exited.
    toHost_ = in[1];
    fromHost_ = out[0];
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::runtime_error("spawn " + prog + ": " + std::strerror(rc));
  }
  ~Host() {
    // Has to come before the wait: the end of its input is what tells the host to exit. A test
    // that has already called wait() left pid_ at -1, so the process is not waited for twice.
    closeInput();
    if (fromHost_ >= 0) ::close(fromHost_);
    if (pid_ > 0) wait();
  }

  void send(const std::string& bytes) {
    size_t done = 0;
    // A pipe may take only part of a large message, so writing continues from where it stopped.
    while (done < bytes.size()) {
      ssize_t n = ::write(toHost_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to host failed");
      done += static_cast<size_t>(n);
    }
  }
  void closeInput() {
    if (toHost_ >= 0) ::close(toHost_);
    // Marks the end as closed, so that the destructor can call this again after a test did.
    toHost_ = -1;
  }
  // The next reply, or none when the host ended its output or 10 s passed.
  std::optional<nlohmann::json> reply() {
    uint32_t len;
    if (!readExactly(&len, sizeof len)) return std::nullopt;
    std::string body(len, '\0');
    if (!readExactly(body.data(), len)) return std::nullopt;
    return nlohmann::json::parse(body);
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A death by signal is reported as 128 plus its number, as shells do, which keeps it distinct
    // from exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  bool readExactly(void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fromHost_, POLLIN, 0};
      // Anything but 1 is a timeout or an error. The 10 s start again with each poll, so they
      // limit silence and not the whole reply. A closed pipe also wakes poll, and the read then
      // returns 0.
      if (::poll(&p, 1, 10000) != 1) return false;
      ssize_t r = ::read(fromHost_, static_cast<char*>(buf) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  pid_t pid_ = -1;
  int toHost_ = -1, fromHost_ = -1;
};

class ZeltoHostTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without the program.
  void SetUp() override { ASSERT_TRUE(fs::exists(hostProgram)) << hostProgram; }
  std::vector<fs::path> inboxEntries() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that was never created yields an empty list instead of an
    // exception.
    for (auto& e : fs::directory_iterator(inbox, ec)) out.push_back(e.path());
    return out;
  }

  test::ScratchDir home;
  // Built from home, so it must be declared after it.
  fs::path inbox = home / "data/Zelto/inbox";
};

TEST_F(ZeltoHostTest, AMessageBecomesOneJobFile) {
  Host host(home.path());
  host.send(
      frame(R"({"url":"https://a.example/f.zip","cookie":"sid=1","referrer":"https://a.example/",
                      "userAgent":"Browser/1","directory":"~/Videos","filename":"f.zip"})"));
  // The reply is awaited before looking at the disk, because the job file has to exist once the
  // host says ok.
  EXPECT_EQ(host.reply(), nlohmann::json({{"ok", true}}));
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);

  // Job files hold cookies, so the folder and the file are open to their owner only.
  EXPECT_EQ(fs::status(inbox).permissions(), fs::perms(0700));
  auto entries = inboxEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(JobFile::isJobName(entries[0].filename().string())) << entries[0];
  EXPECT_EQ(fs::status(entries[0]).permissions(), fs::perms(0600));
  auto r = JobFile::read(entries[0]);
  ASSERT_TRUE(r.job);
  EXPECT_EQ(r.job->url.text(), "https://a.example/f.zip");
  EXPECT_EQ(r.job->cookie, "sid=1");
  EXPECT_EQ(r.job->referrer, "https://a.example/");
  EXPECT_EQ(r.job->userAgent, "Browser/1");
  // The host passes the tilde on unexpanded.
  EXPECT_EQ(r.job->directory, "~/Videos");
  EXPECT_EQ(r.job->filename, "f.zip");
}

TEST_F(ZeltoHostTest, BadMessagesGetAnErrorAndTheHostReadsOn) {
  Host host(home.path());
  // One byte above the limit, the smallest size that must be refused.
  const std::string tooLarge(JobFile::maxSize + 1, ' ');
  for (const std::string& bad :
       {std::string("not json"), std::string(R"(["https://a.example/"])"),
        std::string(R"({"cookie":"x"})"), std::string(R"({"url":"nope"})"), std::string(),
        std::string("{\"url\":\"https://a.example/\xFF\"}"), tooLarge}) {
    // All go through the same host process. Each bad body has to be consumed in full, even the
    // oversized one, or the next length would be read from the middle of it.
    host.send(frame(bad));
    auto r = host.reply();
    ASSERT_TRUE(r) << bad.substr(0, 40);
    EXPECT_EQ((*r)["ok"], false) << bad.substr(0, 40);
    EXPECT_TRUE((*r)["error"].is_string());
  }
  host.send(frame(R"({"url":"magnet:?xt=urn:btih:1"})"));
  EXPECT_EQ(host.reply(), nlohmann::json({{"ok", true}}));
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
  // Eight messages were sent and only the magnet link left a file.
  EXPECT_EQ(inboxEntries().size(), 1u);
}

TEST_F(ZeltoHostTest, ATruncatedMessageWritesNothing) {
  Host host(home.path());
  // The length promises 33 bytes, but after its 4 bytes only 8 of the body follow. Input that ends
  // inside a message gives no reply and a failing exit code, unlike input that ends between
  // messages.
  host.send(frame(R"({"url":"https://a.example/f.zip"})").substr(0, 12));
  host.closeInput();
  EXPECT_FALSE(host.reply());
  EXPECT_NE(host.wait(), 0);
  EXPECT_TRUE(inboxEntries().empty());
}

TEST_F(ZeltoHostTest, AnInboxThatCannotBeMadeIsReported) {
  // A plain file in the place of the parent folder makes creating the inbox fail. The host must
  // still answer, so that the browser learns the reason.
  home.write("data/Zelto", "a file where the folder should be");
  Host host(home.path());
  host.send(frame(R"({"url":"https://a.example/f.zip"})"));
  auto r = host.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_NE((*r)["error"].get<std::string>().find("inbox not available"), std::string::npos);
}

// From the browser's message to a queued download, with the job file as the only link.
class HostToManagerTest : public test::ManagerFixture {};

TEST_F(HostToManagerTest, AMessageBecomesAQueuedDownloadWithItsHeaders) {
  ASSERT_TRUE(fs::exists(hostProgram)) << hostProgram;
  Paths p = paths();
  p.dataDir = scratch / "data/Zelto";
  DownloadManager manager(loop, runners, keyring, p);
  manager.setMaxConcurrentDownloads(1);
  manager.add({.url = url("https://a.example/busy")});
  {
    Host host(scratch.path());  // writes into <scratch>/data/Zelto/inbox
    host.send(
        frame(R"({"url":"https://a.example/f.iso","cookie":"sid=2","referrer":"https://a.example/",
                        "userAgent":"Browser/2","directory":"~/Films","filename":"film.iso"})"));
    ASSERT_EQ(host.reply(), nlohmann::json({{"ok", true}}));
  }
  manager.ingestInbox();

  ASSERT_EQ(manager.items().size(), 2u);
  const auto& item = manager.items()[1];
  EXPECT_EQ(item->url().text(), "https://a.example/f.iso");
  EXPECT_EQ(item->status(), DownloadStatus::queued);
  EXPECT_EQ(item->headers(), (Headers{{"Cookie", "sid=2"},
                                      {"Referer", "https://a.example/"},
                                      {"User-Agent", "Browser/2"}}));
  EXPECT_EQ(item->directory().filePath(), scratch / "Films");
  EXPECT_EQ(item->filename(), "film.iso");
  EXPECT_TRUE(fs::is_empty(scratch / "data/Zelto/inbox"));
}

}  // namespace
}  // namespace zelto
