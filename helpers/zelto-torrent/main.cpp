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
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/disabled_disk_io.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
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
#include "MetadataGuard.hpp"
#include "ResumeRecord.hpp"
#include "TorrentLayout.hpp"
#include "manager/TorrentLimits.hpp"
#include "platform/Fd.hpp"

using namespace zelto::helper;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// The top-level entry this run created ("" for none). A run that stops or fails while it holds
// no byte of the torrent takes it away again, so that the next run finds the name free.
std::string createdEntry;

bool holdsNoByte(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return true;
  if (S_ISREG(st.st_mode)) return st.st_size == 0;
  if (!S_ISDIR(st.st_mode)) return false;  // nothing the helper makes
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    if (!holdsNoByte(it->path())) return false;
  }
  return !ec;
}

void removeEntryHoldingNoByte() {
  if (createdEntry.empty() || !holdsNoByte(createdEntry)) return;
  std::error_code ec;
  fs::remove_all(createdEntry, ec);
}

// The session's threads are still running; only _exit ends the process without racing them.
[[noreturn]] void failWith(const std::string& text, int code = 1) {
  removeEntryHoldingNoByte();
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

// Whatever a torrent says of its files, nothing the helper or libtorrent creates is executable;
// folders get their search bits back from makeFolder.
mode_t userUmask = 022;

void neverCreateExecutables() {
  userUmask = ::umask(0);
  ::umask(userUmask | 0111);
}

// 0, or the errno of mkdir (EEXIST for anything already there).
int makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return errno;
  ::chmod(path.c_str(), 0777 & ~userUmask);
  return 0;
}

[[noreturn]] void failOnDisk(lt::operation_t op, const std::string& file, int err) {
  failWith(diskErrorText(op, file, lt::error_code(err, lt::system_category())));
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

lt::info_hash_t hashesOf(const lt::add_torrent_params& atp) {
  return atp.ti ? atp.ti->info_hashes() : atp.info_hashes;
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

// A progress line that names nothing and counts nothing yet: the bridge starts a download only
// once a line names what it writes.
void reportWaiting() {
  writeLine(reportLine(Report{}));
}

// A magnet's metadata comes first, in a session that cannot touch the disk: libtorrent checks
// and truncates existing files as soon as it knows them, before any name could be changed.
// `session` stays alive, paused, so that its threads are not joined here.
void fetchMetadata(lt::add_torrent_params& magnet, const lt::settings_pack& settings, bool loopback,
                   std::unique_ptr<lt::session>& session) {
  lt::session_params params(settings);
  params.disk_io_constructor = lt::disabled_disk_io_constructor;
  auto guard = std::make_shared<MetadataGuard>(zelto::maxTorrentMetadataSize);
  params.extensions.insert(params.extensions.begin(), MetadataGuard::plugin(guard));
  session = std::make_unique<lt::session>(std::move(params));
  putEveryPeerInTheGlobalClass(*session);
  lt::error_code ec;
  lt::torrent_handle handle = session->add_torrent(magnet, ec);
  if (ec) failWith(ec.message());
  // On loopback every peer there is answers at once.
  const auto bound = loopback ? 5s : 30s;
  auto nextReport = Clock::now();
  while (!stopRequested) {
    if (Clock::now() >= nextReport) {
      nextReport = Clock::now() + 1s;
      Report r;
      lt::torrent_status st = handle.status();
      r.peers = st.num_peers;
      r.seeds = st.num_seeds;
      writeLine(reportLine(r));
    }
    if (auto first = guard->firstRefusal(); first && Clock::now() - *first > bound) {
      failWith("no peer sent usable metadata: one announced " +
               std::to_string(guard->largestRefused()) + " bytes, more than the limit of " +
               std::to_string(zelto::maxTorrentMetadataSize >> 20) + " MiB");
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

// libtorrent creates no file it is not to write into (see isLeftToTheHelper).
std::vector<lt::download_priority_t> priorities(const lt::file_storage& files) {
  std::vector<lt::download_priority_t> out(static_cast<size_t>(files.num_files()),
                                           lt::default_priority);
  for (lt::file_index_t i : files.file_range()) {
    if (isLeftToTheHelper(files, i))
      out[static_cast<size_t>(static_cast<int>(i))] = lt::dont_download;
  }
  return out;
}

// The pieces that the data already under the torrent's names holds, found by libtorrent's check
// of existing files in a session that only reads: no peers, no trackers, no piece requested, no
// file created. Empty when the check fails; none when the helper is asked to stop meanwhile.
std::optional<lt::typed_bitfield<lt::piece_index_t>> checkExistingData(
    std::shared_ptr<lt::torrent_info> ti, const std::string& folder,
    const std::vector<lt::download_priority_t>& priorities) {
  lt::settings_pack s;
  s.set_int(lt::settings_pack::alert_mask,
            lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage);
  s.set_str(lt::settings_pack::listen_interfaces, "");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  ti->clear_trackers();
  ti->set_web_seeds({});
  lt::add_torrent_params atp;
  atp.ti = std::move(ti);
  atp.save_path = folder;
  atp.file_priorities = priorities;
  atp.flags = lt::torrent_flags::upload_mode | lt::torrent_flags::stop_when_ready;
  lt::session_params params(s);
  params.extensions.clear();
  lt::session ses(std::move(params));
  lt::error_code ec;
  lt::torrent_handle h = ses.add_torrent(std::move(atp), ec);
  if (ec) return lt::typed_bitfield<lt::piece_index_t>();
  auto nextReport = Clock::now();
  while (!stopRequested) {
    if (Clock::now() >= nextReport) {
      nextReport = Clock::now() + 1s;
      reportWaiting();
    }
    ses.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (lt::alert_cast<lt::torrent_checked_alert>(a)) {
        return h.status(lt::torrent_handle::query_pieces).pieces;
      }
      if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a)) {
        return lt::typed_bitfield<lt::piece_index_t>();
      }
    }
  }
  return std::nullopt;
}

// How the torrent's data goes into the folder: the top-level name it gets, and what is known of
// the data already there under that name.
struct Placement {
  std::string name;
  bool fromRecord = false;  // the record of this download's last run holds for it
  lt::typed_bitfield<lt::piece_index_t> verified;
};

class Placer {
 public:
  Placer(const HelperArgs& args, const HelperEnvironment& env, std::shared_ptr<lt::torrent_info> ti,
         const TorrentLayout& layout, const std::optional<ResumeRecord>& record)
      : args_(args), env_(env), ti_(std::move(ti)), layout_(layout), record_(record) {}

  // The user's files are never written: a name is taken when it is free, or when what is there
  // is this torrent's own data (its record says so, or at least one piece of it verifies).
  // Otherwise the next name is tried: "report (1).odt", "Photos (1)".
  Placement place() {
    Placement p;
    std::set<std::string> tried;
    auto fits = [&](const std::string& n) {
      if (!tried.insert(n).second) return false;
      if (claimIfFree(n)) {
        p = {n, false, {}};
        return true;
      }
      // Only the names this torrent's data can have: an earlier run's and its own.
      return (n == env_.name || n == layout_.top) && takeOver(n, p);
    };
    if (!env_.name.empty() && env_.name != layout_.top && fits(env_.name)) return p;
    auto chosen = firstFreeName(layout_.top, layout_.isFile, fits);
    if (!chosen) failWith("no free name for " + layout_.top + " in the download folder");
    return p;
  }

 private:
  std::string inFolder(const std::string& rel) const { return args_.folder + "/" + rel; }

  // Creating it is the claim, so two helpers never pick the same name. An HTTP download's part
  // file takes the name too.
  bool claimIfFree(const std::string& name) {
    const std::string path = inFolder(name);
    struct stat st {};
    if (::lstat((path + ".part").c_str(), &st) == 0) return false;
    int err = 0;
    if (layout_.isFile) {
      zelto::UniqueFd fd =
          zelto::openFd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (!fd) err = errno;
    } else {
      err = makeFolder(path);
    }
    if (err == EEXIST) return false;
    if (err != 0) failOnDisk(lt::operation_t::file_open, name, err);
    createdEntry = path;
    return true;
  }

  // Everything on the torrent's paths under `name` is what the torrent would create itself:
  // folders and regular files, never a link (libtorrent would write through it) or a FIFO
  // (reading it would block).
  bool onlyPlainEntries(const std::string& name) const {
    struct stat st {};
    if (::lstat(inFolder(name + ".part").c_str(), &st) == 0) return false;
    if (::lstat(inFolder(name).c_str(), &st) != 0) return false;
    if (layout_.isFile) return S_ISREG(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;
    const lt::file_storage& files = ti_->files();
    for (lt::file_index_t i : files.file_range()) {
      if (!layout_.below[static_cast<size_t>(static_cast<int>(i))]) continue;
      const std::string rel = layout_.pathOf(i, name);
      for (size_t at = rel.find('/', name.size()); at != std::string::npos;) {
        size_t next = rel.find('/', at + 1);
        if (::lstat(inFolder(rel.substr(0, next)).c_str(), &st) != 0) break;
        bool last = next == std::string::npos;
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
        at = next;
      }
    }
    return true;
  }

  bool takeOver(const std::string& name, Placement& p) {
    if (!onlyPlainEntries(name)) return false;
    const lt::file_storage& files = ti_->files();
    if (record_) {
      std::vector<std::pair<std::string, std::optional<FileIdentity>>> onDisk;
      for (lt::file_index_t i : files.file_range()) {
        if (!layout_.below[static_cast<size_t>(static_cast<int>(i))] ||
            isLeftToTheHelper(files, i)) {
          continue;
        }
        std::string rel = layout_.pathOf(i, name);
        onDisk.emplace_back(rel, identityOf(args_.folder, rel));
      }
      if (recordVouchesFor(*record_, name, onDisk)) {
        p = {name, true, {}};
        return true;
      }
    }
    auto copy = std::make_shared<lt::torrent_info>(*ti_);
    applyLayout(*copy, layout_, name);
    auto verified = checkExistingData(std::move(copy), args_.folder, priorities(files));
    if (!verified) ::_exit(0);  // stopped; nothing was written
    if (verified->none_set()) return false;
    p = {name, false, std::move(*verified)};
    return true;
  }

  const HelperArgs& args_;
  const HelperEnvironment& env_;
  std::shared_ptr<lt::torrent_info> ti_;
  const TorrentLayout& layout_;
  const std::optional<ResumeRecord>& record_;
};

// The folders of the torrent's files and its empty files, made by the helper so that their
// modes are its own; libtorrent then only creates files that receive data.
void prepareFolder(const std::string& folder, const lt::file_storage& files) {
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i) || (files.file_flags(i) & lt::file_storage::flag_symlink)) continue;
    const std::string rel = files.file_path(i);
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      std::string dir = rel.substr(0, slash);
      int err = makeFolder(folder + "/" + dir);
      struct stat st {};
      if (err == EEXIST && ::lstat((folder + "/" + dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        continue;
      }
      if (err != 0) failOnDisk(lt::operation_t::mkdir, dir, err == EEXIST ? ENOTDIR : err);
    }
    if (files.file_size(i) == 0) {
      zelto::UniqueFd fd = zelto::openFd((folder + "/" + rel).c_str(),
                                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (!fd) failOnDisk(lt::operation_t::file_open, rel, errno);
    }
  }
}

// Before "done": libtorrent keeps writing to a file deleted under it, so its finish says
// nothing about what is on disk.
void checkFilesOnDisk(const lt::torrent_info& ti, const std::string& folder) {
  const lt::file_storage& files = ti.files();
  for (lt::file_index_t i : files.file_range()) {
    // Pad files are never written; links are not made.
    if (files.pad_file_at(i) || (files.file_flags(i) & lt::file_storage::flag_symlink)) continue;
    std::string rel = files.file_path(i);
    struct stat st {};
    if (::stat((folder + "/" + rel).c_str(), &st) != 0) failWith("downloaded file missing: " + rel);
    if (!S_ISREG(st.st_mode) || st.st_size != files.file_size(i)) {
      failWith("downloaded file changed on disk: " + rel);
    }
  }
}

// What the next run needs: the metadata, libtorrent's resume data, and how the files look now.
void saveRecord(const std::string& path, const lt::add_torrent_params& params,
                const std::string& name, const lt::torrent_info* ti, const std::string& folder) {
  if (path.empty()) return;
  std::vector<FileIdentity> files;
  if (ti) {
    const lt::file_storage& fs = ti->files();
    for (lt::file_index_t i : fs.file_range()) {
      if (fs.pad_file_at(i) || isLeftToTheHelper(fs, i)) continue;
      if (auto id = identityOf(folder, fs.file_path(i))) files.push_back(std::move(*id));
    }
  }
  writeResumeFile(path, encodeResume(params, name, files));
}

class Reporter {
 public:
  explicit Reporter(std::string name) : name_(std::move(name)) {}

  Report report(const lt::torrent_status& st) {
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
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  // Read before anything else: the later the read, the likelier a gone parent goes unseen.
  const pid_t firstParent = ::getppid();
  installSignals();

  auto args = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) failWith(usageText, 2);
  const HelperEnvironment env = readEnvironment([](const char* n) { return std::getenv(n); });
  followParent(env.parentPid ? static_cast<pid_t>(*env.parentPid) : firstParent);
  neverCreateExecutables();
  const char* lb = std::getenv("ZELTO_TORRENT_LOOPBACK");
  bool loopback = lb && std::strcmp(lb, "1") == 0;
  lt::add_torrent_params atp = loadSource(*args);
  const lt::settings_pack settings = sessionSettings(*args, loopback);

  // This download's record, when it is one of this torrent.
  std::optional<ResumeRecord> record;
  if (!env.resumeFile.empty()) {
    if (auto bytes = readResumeFile(env.resumeFile)) record = decodeResume(*bytes);
    if (record && !sameTorrent(hashesOf(record->params), hashesOf(atp))) record.reset();
  }
  // Metadata fetched once is not fetched again.
  if (!atp.ti && record && record->params.ti) atp.ti = record->params.ti;
  std::unique_ptr<lt::session> metadataSession;
  if (!atp.ti) {
    fetchMetadata(atp, settings, loopback, metadataSession);
    saveRecord(env.resumeFile, atp, "", nullptr, args->folder);
  }
  std::shared_ptr<lt::torrent_info> ti = atp.ti;
  const TorrentLayout layout = planLayout(ti->files());
  if (stopRequested) ::_exit(0);  // nothing was written yet
  const Placement placement = Placer(*args, env, ti, layout, record).place();
  applyLayout(*ti, layout, placement.name);
  prepareFolder(args->folder, ti->files());

  atp.file_priorities = priorities(ti->files());
  if (record) atp.total_uploaded = record->params.total_uploaded;
  if (placement.fromRecord) {
    atp.have_pieces = record->params.have_pieces;
    atp.unfinished_pieces = record->params.unfinished_pieces;
  } else if (!placement.verified.empty()) {
    atp.have_pieces = placement.verified;
  }

  auto ses = std::make_unique<lt::session>(lt::session_params(settings));
  putEveryPeerInTheGlobalClass(*ses);
  lt::error_code ec;
  lt::torrent_handle handle = ses->add_torrent(std::move(atp), ec);
  if (ec) failWith(ec.message());
  Reporter reporter(placement.name);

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
  auto startFlushing = [&] {
    if (phase != Phase::downloading || stopAt) return;
    phase = Phase::flushing;
    handle.flush_cache();
  };

  while (true) {
    auto now = Clock::now();
    if (stopRequested && !stopAt) {
      stopAt = now;
      if (env.resumeFile.empty()) {
        handle.flush_cache();
      } else {
        handle.pause();
        handle.save_resume_data(lt::torrent_handle::flush_disk_cache |
                                lt::torrent_handle::save_info_dict);
      }
    }
    // Leave time for the written data to settle, and keep well inside 3 s.
    if (stopAt && (stopFlushed || now - *stopAt >= 1500ms)) break;
    if (doneAt && now - *doneAt >= 2s) break;

    // What the data already there holds is known a moment after the start.
    lt::torrent_status st;
    if (now >= nextReport && !stopAt &&
        (st = handle.status()).state != lt::torrent_status::checking_resume_data) {
      nextReport = now + 1s;
      reporter.emit(reporter.report(st));
      if (phase == Phase::seeding && st.all_time_upload >= st.total_wanted) finish(st);
      // Data that was complete when the torrent was added may never make it "finish".
      if (st.is_finished && st.state != lt::torrent_status::checking_files &&
          st.state != lt::torrent_status::checking_resume_data) {
        startFlushing();
      }
    }

    ses->wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    ses->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a)) {
        failWith(diskErrorText(lt::operation_t::unknown, e->filename(), e->error));
      } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        failWith(diskErrorText(fe->op, fe->filename(), fe->error));
      } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
        startFlushing();
      } else if (auto* sr = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        saveRecord(env.resumeFile, sr->params, placement.name, ti.get(), args->folder);
        stopFlushed = true;
      } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        stopFlushed = true;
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
  if (stopAt) removeEntryHoldingNoByte();

  // Shutting the session down waits for trackers; the exit must come within 3 s regardless.
  std::thread([] {
    std::this_thread::sleep_for(1s);
    ::_exit(0);
  }).detach();
  ses.reset();
  return 0;
}
