// fetch_and_crash STEP[#N] URL DIR
//
// One download into DIR with four connections that kills itself with SIGKILL the N-th time
// (default: the first) it reaches STEP, a name of platform/TestPoints.hpp: what a crash there
// leaves on disk is then there for the next start. Prints "ok <path>" or "error <text>" when the
// download ended without reaching the step, and exits 0 or 1.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>

#include "base/Url.hpp"
#include "engine/Downloader.hpp"
#include "engine/TransferError.hpp"
#include "platform/TestPoints.hpp"

using namespace zelto;

namespace {

std::string crashStep;
std::atomic<int> untilCrash{1};

int crashAt(std::string_view step, const std::filesystem::path&) {
  if (step == crashStep && untilCrash.fetch_sub(1) == 1) ::raise(SIGKILL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fetch_and_crash STEP[#N] URL DIR\n");
    return 2;
  }
  std::string step = argv[1];
  if (size_t hash = step.find('#'); hash != std::string::npos) {
    int n = 0;
    auto r = std::from_chars(step.data() + hash + 1, step.data() + step.size(), n);
    if (r.ec != std::errc() || r.ptr != step.data() + step.size() || n < 1) return 2;
    untilCrash = n;
    step.resize(hash);
  }
  crashStep = step;
  auto url = Url::parse(argv[2]);
  if (!url || !url->isHTTP()) return 2;
  std::string dir = argv[3];
  if (!dir.ends_with("/")) dir += "/";

  std::signal(SIGPIPE, SIG_IGN);
  testpoint::setHandler(crashAt);
  Downloader downloader(DownloadOptions(4, 65536, 3, 5, {}, DownloadOptions::defaultUserAgent, true,
                                        true, std::nullopt));
  try {
    DownloadResult r = downloader.download(*url, {}, dir);
    std::printf("ok %s\n", r.destination.filePath().value_or("?").c_str());
    return 0;
  } catch (const TransferError& e) {
    std::printf("error %s\n", e.description().c_str());
    return 1;
  }
}
