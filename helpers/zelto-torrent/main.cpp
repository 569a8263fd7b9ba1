// zelto-torrent: downloads one torrent into a folder and reports its progress as JSON lines.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "HelperOptions.hpp"
#include "platform/Fd.hpp"

using namespace zelto::helper;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// libtorrent is not built with ThreadSanitizer, so its own synchronisation is invisible to it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libtorrent-rasterbar.so\n";
}
#endif

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
  stopRequested = 1;
}

// One write() per line, so that a reader never sees two lines interleaved.
bool writeLine(const std::string& line) {
  return zelto::writeAll(STDOUT_FILENO, line) == 0;
}

// The session's threads are still running; only _exit ends the process without racing them.
[[noreturn]] void failWith(const std::string& text, int code = 1) {
  writeLine(errorLine(text));
  ::_exit(code);
}

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// A crashed parent must not leave a helper writing into its folders.
void followParent() {
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(0);
}

lt::add_torrent_params loadSource(const HelperArgs& args) {
  lt::add_torrent_params atp;
  if (auto magnet = normalisedMagnet(args.source)) {
    lt::error_code ec;
    atp = lt::parse_magnet_uri(*magnet, ec);
    if (ec) failWith("invalid magnet link: " + ec.message());
  } else {
    try {
      atp = lt::load_torrent_file(args.source);
    } catch (const std::exception& e) {
      failWith(std::string("invalid torrent file: ") + e.what());
    }
  }
  atp.save_path = args.folder;
  // One torrent per session: nothing to queue, nothing to hold back.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  return atp;
}

// Loopback and local-network peers would otherwise share a class that ignores every limit.
void putEveryPeerInTheGlobalClass(lt::session& ses) {
  lt::ip_filter f;
  auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  f.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
             global);
  ses.set_peer_class_filter(f);
}

class Reporter {
 public:
  explicit Reporter(lt::torrent_handle h) : handle_(std::move(h)) {}

  Report report(const lt::torrent_status& st) {
    if (name_.empty()) {
      if (auto ti = handle_.torrent_file(); ti && ti->num_files() > 0) {
        name_ = topLevelName(ti->files().file_path(lt::file_index_t{0}));
      }
    }
    Report r;
    r.name = name_;
    r.total = st.total_wanted;
    r.completed = st.total_wanted_done;
    r.peers = st.num_peers;
    r.seeds = st.num_seeds;
    r.rate = st.download_payload_rate;
    r.upload = st.upload_payload_rate;
    r.uploaded = st.all_time_upload;
    return r;
  }

  // Output nobody reads ends the helper.
  void emit(const Report& r) {
    if (!writeLine(reportLine(r))) stopRequested = 1;
  }

 private:
  lt::torrent_handle handle_;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  installSignals();
  followParent();

  auto args = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) failWith(usageText, 2);
  const char* lb = std::getenv("ZELTO_TORRENT_LOOPBACK");
  bool loopback = lb && std::strcmp(lb, "1") == 0;
  lt::add_torrent_params atp = loadSource(*args);

  auto ses = std::make_unique<lt::session>(lt::session_params(sessionSettings(*args, loopback)));
  putEveryPeerInTheGlobalClass(*ses);
  lt::error_code ec;
  lt::torrent_handle handle = ses->add_torrent(std::move(atp), ec);
  if (ec) failWith(ec.message());
  Reporter reporter(handle);

  // With an upload limit of 0 the user asked never to upload, so there is nothing to seed.
  const bool keepSeeding = args->seed && args->uploadLimitKB >= 1;
  enum class Phase { downloading, flushing, seeding, done } phase = Phase::downloading;
  std::optional<Clock::time_point> doneAt, stopAt;
  bool stopFlushed = false;
  auto nextReport = Clock::now();

  auto finish = [&](const lt::torrent_status& st) {
    Report r = reporter.report(st);
    r.completed = r.total;
    reporter.emit(r);
    r.type = "done";
    reporter.emit(r);
    phase = Phase::done;
    doneAt = Clock::now();
  };

  while (true) {
    auto now = Clock::now();
    if (stopRequested && !stopAt) {
      stopAt = now;
      handle.flush_cache();
    }
    // Leave time for the written data to settle, and keep well inside 3 s.
    if (stopAt && (stopFlushed || now - *stopAt >= 1500ms)) break;
    if (doneAt && now - *doneAt >= 2s) break;

    if (now >= nextReport && !stopAt) {
      nextReport = now + 1s;
      lt::torrent_status st = handle.status();
      reporter.emit(reporter.report(st));
      if (phase == Phase::seeding && st.all_time_upload >= st.total_wanted) finish(st);
    }

    ses->wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    ses->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a)) {
        failWith(e->error.message());
      } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        failWith(fe->error.message());
      } else if (lt::alert_cast<lt::metadata_received_alert>(a)) {
        if (!stopAt) reporter.emit(reporter.report(handle.status()));
      } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
        if (phase == Phase::downloading && !stopAt) {
          phase = Phase::flushing;
          handle.flush_cache();
        }
      } else if (lt::alert_cast<lt::cache_flushed_alert>(a)) {
        if (stopAt) {
          stopFlushed = true;
        } else if (phase == Phase::flushing) {
          lt::torrent_status st = handle.status();
          if (keepSeeding && st.all_time_upload < st.total_wanted) {
            reporter.emit(reporter.report(st));
            phase = Phase::seeding;
          } else {
            finish(st);
          }
        }
      }
    }
  }

  // Shutting the session down waits for trackers; the exit must come within 3 s regardless.
  std::thread([] {
    std::this_thread::sleep_for(1s);
    ::_exit(0);
  }).detach();
  ses.reset();
  return 0;
}
