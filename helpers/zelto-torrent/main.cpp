// zelto-torrent: downloads one torrent into a folder and reports its progress as JSON lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include <libtorrent/disabled_disk_io.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "HelperOptions.hpp"
#include "manager/TorrentLimits.hpp"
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

// A crashed parent must not leave a helper writing into its folders. `parent` was fixed before
// the parent could go (given by it, or read first thing): a parent gone before the death signal
// was armed shows as another parent now.
void followParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(0);
}

lt::add_torrent_params loadSource(const HelperArgs& args) {
  lt::add_torrent_params atp;
  if (auto magnet = normalisedMagnet(args.source)) {
    if (auto bad = magnetHashError(*magnet)) failWith(*bad);
    lt::error_code ec;
    atp = lt::parse_magnet_uri(*magnet, ec);
    if (ec) failWith("invalid magnet link: " + ec.message());
  } else {
    struct stat st {};
    if (::stat(args.source.c_str(), &st) == 0 && st.st_size > zelto::maxTorrentMetadataSize) {
      failWith(zelto::torrentTooLargeText);
    }
    try {
      lt::load_torrent_limits limits;
      limits.max_buffer_size = static_cast<int>(zelto::maxTorrentMetadataSize);
      atp = lt::load_torrent_file(args.source, limits);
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

// Takes `name` in the folder for this torrent unless something is there already: the file or
// folder itself, or an HTTP download's part file. Creating it is the claim, so two helpers
// never pick the same name.
bool claim(const std::string& folder, const std::string& name, bool isFile) {
  std::string path = folder + "/" + name;
  struct stat st {};
  if (::lstat((path + ".part").c_str(), &st) == 0) return false;
  int rc = isFile ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                  : ::mkdir(path.c_str(), 0755);
  if (rc < 0) {
    if (errno == EEXIST) return false;
    failWith(diskErrorText(lt::operation_t::file_open, name,
                           lt::error_code(errno, lt::system_category())));
  }
  if (isFile) ::close(rc);
  return true;
}

// The user's files are never written over: the torrent's top-level file or folder takes the
// next free name, or the name an earlier run of this download chose (its own partial data).
void chooseTopLevelName(lt::torrent_info& ti, const HelperArgs& args) {
  const lt::file_storage& files = ti.files();
  if (files.num_files() == 0) return;
  std::string original = topLevelName(files.file_path(lt::file_index_t{0}));
  if (original.empty()) return;
  const bool isFile = files.num_files() == 1 && files.file_path(lt::file_index_t{0}) == original;
  std::string chosen = args.name;
  if (chosen.empty()) {
    auto free = firstFreeName(original, isFile,
                              [&](const std::string& n) { return claim(args.folder, n, isFile); });
    if (!free) failWith("no free name for " + original + " in the download folder");
    chosen = *free;
  }
  if (chosen == original) return;
  for (lt::file_index_t i : files.file_range()) {
    std::string path = files.file_path(i);
    ti.rename_file(i, chosen + path.substr(original.size()));
  }
}

// Before "done": libtorrent keeps writing to a file deleted under it, so its finish says
// nothing about what is on disk.
void checkFilesOnDisk(const lt::torrent_info& ti, const std::string& folder) {
  const lt::file_storage& files = ti.files();
  for (lt::file_index_t i : files.file_range()) {
    // Pad files are never written; a link's target is not the torrent's to check.
    if (files.pad_file_at(i) || (files.file_flags(i) & lt::file_storage::flag_symlink)) continue;
    std::string rel = files.file_path(i);
    struct stat st {};
    if (::stat((folder + "/" + rel).c_str(), &st) != 0) failWith("downloaded file missing: " + rel);
    if (!S_ISREG(st.st_mode) || st.st_size != files.file_size(i)) {
      failWith("downloaded file changed on disk: " + rel);
    }
  }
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

// A magnet's metadata comes first, in a session that cannot touch the disk: libtorrent checks
// and truncates existing files as soon as it knows them, before any name could be changed.
// `session` stays alive, paused, so that its threads are not joined here.
void fetchMetadata(lt::add_torrent_params& magnet, const lt::settings_pack& settings,
                   std::unique_ptr<lt::session>& session) {
  lt::session_params params(settings);
  params.disk_io_constructor = lt::disabled_disk_io_constructor;
  session = std::make_unique<lt::session>(std::move(params));
  putEveryPeerInTheGlobalClass(*session);
  lt::error_code ec;
  lt::torrent_handle handle = session->add_torrent(magnet, ec);
  if (ec) failWith(ec.message());
  Reporter reporter(handle);
  auto nextReport = Clock::now();
  while (!stopRequested) {
    if (Clock::now() >= nextReport) {
      nextReport = Clock::now() + 1s;
      // Never the torrent's own name: the one it will write under is not chosen yet.
      Report r = reporter.report(handle.status());
      r.name.clear();
      reporter.emit(r);
    }
    session->wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a)) {
        failWith(diskErrorText(lt::operation_t::unknown, e->filename(), e->error));
      } else if (lt::alert_cast<lt::metadata_received_alert>(a)) {
        magnet.ti = std::make_shared<lt::torrent_info>(*handle.torrent_file());
        // The peers found so far, so that the transfer need not look for them again.
        std::vector<lt::peer_info> peers;
        handle.get_peer_info(peers);
        for (const auto& p : peers) magnet.peers.push_back(p.ip);
        session->remove_torrent(handle);
        session->pause();
        return;
      }
    }
  }
  // Nothing was written yet: nothing to settle.
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Read before anything else: the later the read, the likelier a gone parent goes unseen.
  const pid_t firstParent = ::getppid();
  installSignals();

  auto args = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) failWith(usageText, 2);
  followParent(args->parentPid ? static_cast<pid_t>(*args->parentPid) : firstParent);
  const char* lb = std::getenv("ZELTO_TORRENT_LOOPBACK");
  bool loopback = lb && std::strcmp(lb, "1") == 0;
  lt::add_torrent_params atp = loadSource(*args);
  const lt::settings_pack settings = sessionSettings(*args, loopback);

  std::unique_ptr<lt::session> metadataSession;
  if (!atp.ti) fetchMetadata(atp, settings, metadataSession);
  std::shared_ptr<lt::torrent_info> ti = atp.ti;
  chooseTopLevelName(*ti, *args);

  auto ses = std::make_unique<lt::session>(lt::session_params(settings));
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
    checkFilesOnDisk(*ti, args->folder);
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
        failWith(diskErrorText(lt::operation_t::unknown, e->filename(), e->error));
      } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        failWith(diskErrorText(fe->op, fe->filename(), fe->error));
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
