// zelto-fetch [--connections N] [--sha256 HEX] [--mirror URL]... URL DIR
//
// One download into DIR with the options the app uses, progress on stderr, one result line on
// stdout. SIGINT or SIGTERM pauses it (the resume record is kept), so running it again on the
// same URL and DIR resumes.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteFormat.hpp"
#include "base/Url.hpp"
#include "engine/Downloader.hpp"
#include "engine/TransferError.hpp"

using namespace zelto;

namespace {

// Runs one download from the command line: the arguments are checked, then download() holds the
// main thread while its callbacks write to stderr. A helper thread waits for signals and cancels
// the same Downloader, so an interrupted run ends in the same catch block as a failed one. The
// exit code is 0 for success, 1 for failure, 2 for bad usage and 130 after an interrupt. The
// helper must be woken and joined before main returns.
int usage() {
  std::fprintf(stderr,
               "usage: zelto-fetch [--connections N] [--sha256 HEX] [--mirror URL]... URL DIR\n");
  return 2;
}

// Text that doesn't parse and URLs that are not HTTP both give nullopt, so callers need one check.
std::optional<Url> httpUrl(const char* text) {
  auto url = Url::parse(text);
  if (!url || !url->isHTTP()) return std::nullopt;
  return url;
}

std::string seconds(double s) {
  char buf[32];
  // to_chars ignores the locale and writes no terminating null, so the string ends at r.ptr. 1.234
  // gives "1.23".
  auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t connections = 16;
  std::optional<std::string> sha256;
  std::vector<Url> mirrors;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option in last place has no value, fails this test and falls through to the "--" branch,
    // which prints the usage.
    if (arg == "--connections" && i + 1 < argc) {
      std::string v = argv[++i];
      auto r = std::from_chars(v.data(), v.data() + v.size(), connections);
      // The end pointer must reach the end of the text; otherwise "8x" would pass as 8.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return usage();
    } else if (arg == "--sha256" && i + 1 < argc) {
      sha256 = argv[++i];
    } else if (arg == "--mirror" && i + 1 < argc) {
      auto m = httpUrl(argv[++i]);
      if (!m) return usage();
      mirrors.push_back(*m);
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 2) return usage();
  auto url = httpUrl(positional[0]);
  if (!url) return usage();
  std::string dir = positional[1];
  // resolveDestination takes a path ending in a slash as a folder and creates it. Without the
  // slash, a missing "out" would become the name of the file.
  if (!dir.ends_with("/")) dir += "/";

  // The app's options for every HTTP transfer.
  DownloadOptions options(connections, 1048576, 12, 20, {}, DownloadOptions::defaultUserAgent, true,
                          true, sha256);
  Downloader downloader(options);

  // Signals go to one thread that turns them into a cancel; blocked before any other thread
  // exists so that none of the engine's threads takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIGUSR1 is how main tells the signal thread to finish. It is blocked too, since its default
  // action would end the process.
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> interrupted{false};
  std::thread signals([&] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGUSR1) return;
      // Set before the cancel, so the catch block sees it once download() throws because of that
      // cancel.
      interrupted = true;
      downloader.cancel();
    }
  });

  // Set one second back, so the first report prints at once; later ones wait at least 500 ms.
  auto lastLine = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto progress = [&](const DownloadProgress& p) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastLine < std::chrono::milliseconds(500)) return;
    lastLine = now;
    std::string line = "zelto-fetch: " + ByteFormat::size(p.receivedBytes);
    if (p.totalBytes) line += " of " + ByteFormat::size(*p.totalBytes);
    line += ", " + ByteFormat::rate(p.bytesPerSecond) + ", " + std::to_string(p.activeConnections) +
            "/" + std::to_string(p.connectionLimit) + " connections\n";
    std::fputs(line.c_str(), stderr);
  };
  auto onStart = [](const std::filesystem::path& dest, const RemoteInfo& info) {
    std::string line = "zelto-fetch: saving to " + dest.string() +
                       (info.acceptsRanges ? " (ranges)" : " (single stream)") + "\n";
    std::fputs(line.c_str(), stderr);
  };

  int status = 0;
  try {
    DownloadResult r = downloader.download(*url, mirrors, dir, onStart, progress);
    std::string line =
        "ok " +
        (r.destination.filePath() ? r.destination.filePath()->string() : r.destination.text()) +
        " bytes " + std::to_string(r.bytes) + " resumed " + std::to_string(r.resumedFrom) +
        " seconds " + seconds(r.elapsed) + " rate " + ByteFormat::rate(r.averageBytesPerSecond) +
        " peak " + std::to_string(r.peakConnections) + " sources " + std::to_string(r.mirrorsUsed);
    if (r.sha256) line += " sha256 " + *r.sha256;
    std::puts(line.c_str());
  } catch (const TransferError& e) {
    std::fprintf(stderr, "zelto-fetch: %s\n", e.description().c_str());
    std::printf("error %s\n", e.description().c_str());
    // 130 is the shell's 128 + 2 for SIGINT, used here for SIGTERM as well.
    status = interrupted ? 130 : 1;
  }
  std::fflush(stdout);

  // The blocked signal stays pending if the thread isn't in sigwait yet, so the wake-up can't be
  // lost.
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  return status;
}
