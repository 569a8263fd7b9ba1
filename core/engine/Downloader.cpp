#include "engine/Downloader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include <string>
#include <system_error>

#include "base/Ascii.hpp"
#include "base/Log.hpp"
#include "base/Uuid.hpp"
#include "engine/Checksum.hpp"
#include "engine/FileNaming.hpp"
#include "engine/FileSink.hpp"
#include "engine/HTTPProbe.hpp"
#include "engine/MirrorCheck.hpp"
#include "engine/PartClaims.hpp"
#include "engine/ResumeStore.hpp"
#include "engine/SegmentedDownload.hpp"
#include "engine/TransferError.hpp"
#include "platform/FileOps.hpp"
#include "platform/SafePath.hpp"
#include "platform/TestPoints.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path r = p;
  r += suffix;
  return r;
}

bool isFolder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `to` is the file itself, not a folder to put it in.
bool namesFile(const fs::path& to) {
  return !isFolder(to) && (to.empty() || to.native().back() != '/');
}

// Whether a record at the destination is this download's own: it names the URL as given or as
// redirected.
bool recordOf(const ResumeRecord& record, const RemoteInfo& info) {
  return record.url == info.originalURL.text() || record.url == info.finalURL.text();
}

// Removes the file at path only while it is still the one `mine` describes.
void unlinkIfSame(const fs::path& path, const struct stat& mine) {
  struct stat there;
  if (::lstat(path.c_str(), &there) == 0 && there.st_dev == mine.st_dev &&
      there.st_ino == mine.st_ino) {
    ::unlink(path.c_str());
  }
}

// A name is free when neither it, its part file, its record nor a running download's claim is
// there.
bool nameFree(const fs::path& p) {
  fs::path part = withSuffix(p, ".part");
  return !pathTaken(p) && !pathTaken(part) && !pathTaken(withSuffix(p, ".zelto")) &&
         !PartClaims::shared().isClaimed(part);
}

}  // namespace

fs::path Downloader::uniqueURL(const fs::path& path) {
  fs::path folder = path.parent_path();
  const std::string name = path.filename().string();
  for (int n = 1; n <= 10000; ++n) {
    fs::path candidate = folder / FileNaming::numberedName(name, n);
    if (nameFree(candidate)) return candidate;
  }
  return folder / FileNaming::cutUtf8(Uuid::random().text() + "-" + name, FileNaming::maxNameBytes);
}

fs::path Downloader::resolveDestination(const fs::path& to, const RemoteInfo& info) {
  std::error_code ec;
  fs::path base;
  const bool toNamesFile = namesFile(to);
  auto inFolder = [&](const fs::path& dir) {
    auto joined = appendComponent(dir, info.suggestedFilename);
    return joined ? *joined : dir / "download";
  };
  if (isFolder(to)) {
    base = inFolder(to);
  } else if (!to.empty() && to.native().back() == '/') {
    fs::create_directories(to, ec);
    base = inFolder(to);
  } else {
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
    base = to;
  }

  fs::path part = withSuffix(base, ".part");
  // A part file that a running download holds is never shared.
  if (PartClaims::shared().isClaimed(part)) return uniqueURL(base);
  const fs::path record = withSuffix(base, ".zelto");
  // A FIFO or a link where our files would be is not ours, and is never opened.
  if (isOddEntry(part) || isOddEntry(record)) return uniqueURL(base);
  if (pathTaken(record)) {
    // A ".zelto" that is not this download's record is somebody else's: a user's own file, or
    // the record of another download (a paused one, say), whose files resuming would delete.
    auto loaded = ResumeStore::load(record);
    return loaded && recordOf(*loaded, info) ? base : uniqueURL(base);
  }
  // A lone part file is ours only when `to` named this file (the download's own earlier
  // destination); other programs leave "name.part" files too.
  if (pathTaken(part)) return toNamesFile ? base : uniqueURL(base);
  if (pathTaken(base)) return uniqueURL(base);
  return base;
}

std::optional<int64_t> Downloader::fileSize(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

namespace {

TransferError cancelledError() {
  return TransferError(DownloadError::cancelled());
}

// Runs `step`; any failure once the download is cancelled counts as the cancel.
template <class F>
auto cancellable(const std::shared_ptr<CancelToken>& token, F&& step) {
  try {
    return step();
  } catch (const TransferError&) {
    if (token->isCancelled()) throw cancelledError();
    throw;
  }
}

}  // namespace

// The files of one destination: the file itself, its part file and its resume record.
struct Downloader::Files {
  fs::path file;
  fs::path part;
  fs::path record;
  explicit Files(const fs::path& f)
      : file(f), part(withSuffix(f, ".part")), record(withSuffix(f, ".zelto")) {}
};

// A destination held by this download: its part file claimed and open for writing.
struct Downloader::Reservation {
  Files files;
  PartClaims::Claim claim;
  // Held until download() returns: another process then sees the part file as taken.
  FileLock lock;
  std::shared_ptr<FileSink> sink;
  std::optional<std::vector<ResumeRecord::Seg>> resumeSegments;  // set when resuming
};

// What the probe and the mirror check found.
struct Downloader::Discovery {
  RemoteInfo info;
  std::vector<Url> sources;
  std::vector<Url> originals;
  std::vector<Validators> validators;
};

struct Downloader::Verified {
  int64_t bytes = 0;
  std::optional<std::string> sha256;
};

Downloader::Downloader(DownloadOptions options) : options_(std::move(options)) {}

Downloader::~Downloader() = default;

void Downloader::cancel() {
  std::shared_ptr<SegmentedDownload> engine;
  {
    std::lock_guard lock(lock_);
    cancelled_ = true;
    engine = engine_;
  }
  token_->cancel();
  if (engine) engine->cancel();
}

DownloadResult Downloader::download(const Url& url, const std::vector<Url>& mirrors,
                                    const fs::path& to, OnStart onStart, OnProgress progress) {
  const auto started = std::chrono::steady_clock::now();
  const auto token = token_;
  auto stopIfCancelled = [&] {
    if (token->isCancelled()) throw cancelledError();
  };
  stopIfCancelled();

  // The file itself is named: a run that ended just after its move needs no server.
  const bool checkedFirst = namesFile(to);
  if (checkedFirst) {
    if (auto done = finishedEarlier(Files(to), url, started)) return *done;
  }

  // Unsafe item headers are dropped (and logged) once here; every request then carries these.
  DownloadOptions opts = options_;
  opts.headers = HTTPProbe::checkedHeaders(options_.headers);
  // Every step's connections stay open for the next: the probe's carries the first segment,
  // and the last ones serve the next download from the same server.
  const HTTPProbe::Session session{token, url,
                                   platformCall([&] { return http::Connections::takeFor(url); })};
  struct GiveBack {
    const Url& url;
    const std::shared_ptr<http::Connections>& connections;
    ~GiveBack() { http::Connections::putBack(url, connections); }
  } giveBack{url, session.connections};

  Discovery found = discover(url, mirrors, opts, session);
  const fs::path dest = resolveDestination(to, found.info);
  if (!checkedFirst || dest != to) {
    if (auto done = finishedEarlier(Files(dest), url, started)) return *done;
  }
  Reservation held = reserve(dest, found.info, url.text(), session, opts);
  if (onStart) onStart(held.files.file, found.info);

  SegmentedConfig cfg = configFor(found, url, opts, held, session);
  auto again = [&] {
    found = discover(url, mirrors, opts, session);
    SegmentedConfig fresh = configFor(found, url, opts, held, session);
    fresh.resumeSegments.reset();  // nothing on disk is of this file
    return fresh;
  };
  const SegmentedOutcome outcome = transfer(cfg, held, progress, again);
  const Verified verified = verify(cfg, held.files, outcome);
  const fs::path finalPath = place(held.files);
  ResumeStore::remove(held.files.record);
  held.claim.release();

  DownloadResult result;
  result.destination = Url::fromFilePath(fs::absolute(finalPath));
  result.bytes = verified.bytes;
  result.bytesThisSession = outcome.totalWritten - outcome.resumedBytes;
  result.resumedFrom = outcome.resumedBytes;
  result.elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.averageBytesPerSecond =
      result.elapsed > 0 ? static_cast<double>(result.bytesThisSession) / result.elapsed : 0;
  result.peakConnections = outcome.peakConnections;
  result.mirrorsUsed = static_cast<int64_t>(cfg.sources.size());
  result.sha256 = verified.sha256;
  return result;
}

// The probe, then the mirrors that serve the same file.
Downloader::Discovery Downloader::discover(const Url& url, const std::vector<Url>& mirrors,
                                           const DownloadOptions& opts,
                                           const HTTPProbe::Session& session) const {
  const auto& token = session.cancel;
  Discovery d;
  d.info = cancellable(token, [&] { return HTTPProbe::probe(url, session, opts); });
  if (token->isCancelled()) throw cancelledError();
  d.sources = {d.info.finalURL};
  d.originals = {url};
  d.validators = {{d.info.etag, d.info.lastModified}};
  if (d.info.acceptsRanges && d.info.totalSize && *d.info.totalSize >= 1 && !mirrors.empty()) {
    for (const auto& m : cancellable(token, [&] {
           return MirrorCheck::run(d.info, mirrors, opts, token, session.connections);
         })) {
      d.sources.push_back(m.source);
      d.originals.push_back(m.original);
      d.validators.push_back(m.validators);
    }
  }
  if (token->isCancelled()) throw cancelledError();
  return d;
}

SegmentedConfig Downloader::configFor(const Discovery& d, const Url& url,
                                      const DownloadOptions& opts, const Reservation& held,
                                      const HTTPProbe::Session& session) {
  SegmentedConfig cfg;
  cfg.sources = d.sources;
  cfg.originals = d.originals;
  cfg.total = d.info.totalSize;
  cfg.ranged = d.info.acceptsRanges;
  cfg.options = opts;
  cfg.sidecarPath = held.files.record;
  cfg.recordURL = url.text();
  cfg.etag = d.info.etag;
  cfg.lastModified = d.info.lastModified;
  cfg.resumeSegments = held.resumeSegments;
  cfg.validators = d.validators;
  cfg.connections = session.connections;
  return cfg;
}

// The one place that claims the destination: the resolved name while no running download holds
// it (resumed when its record still fits the remote file), else the first free numbered name.
// No instant shows a part file without the record that names it as this download's: the claim
// is written first, and replaces a record that no longer fits in one step.
Downloader::Reservation Downloader::reserve(const fs::path& dest, const RemoteInfo& info,
                                            const std::string& recordURL,
                                            const HTTPProbe::Session& session,
                                            const DownloadOptions& opts) const {
  // Saves that a crash interrupted; a running one keeps its own temporary locked.
  ResumeStore::removeAbandonedTemporaries(dest.parent_path());
  const ResumeRecord claim =
      ResumeStore::claim(recordURL, info.totalSize, info.etag, info.lastModified);
  auto ioError = [](int err) { return TransferError(DownloadError::io(posixDescription(err))); };
  Reservation held{Files(dest), {}, {}, {}, {}};
  auto openSink = [&](bool exclusive, bool startOver) {
    try {
      held.sink = std::make_shared<FileSink>(held.files.part, info.totalSize, exclusive, startOver);
    } catch (const TransferError& e) {
      const PosixError* posix = e.posixError();
      if (exclusive && posix && posix->errnoValue == EEXIST) return;
      if (e.downloadError()) throw;
      throw TransferError(DownloadError::io(e.description()));
    }
  };
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (attempt > 0) held.files = Files(uniqueURL(dest));
    held.resumeSegments.reset();
    held.sink.reset();
    held.lock.release();
    held.claim = PartClaims::shared().tryClaim(held.files.part);
    if (!held.claim) continue;
    const Files& files = held.files;
    int err = 0;
    if (pathTaken(files.part)) {
      // Only the destination's own leftover is taken over, and only under its lock; a FIFO, a
      // link or a part file that another process holds makes the name taken.
      if (files.file != dest) continue;
      held.lock = FileLock::take(files.part, err);
      if (!held.lock) continue;
      std::optional<ResumeRecord> loaded;
      ResumeFit fit = ResumeFit::unusable;
      if (options_.resume) {
        loaded = ResumeStore::load(files.record);
        if (loaded) fit = ResumeStore::validate(*loaded, info, files.part);
      }
      // Starting over keeps the same part file, so the name is never let go meanwhile, and the
      // claim replaces the record before a byte of it is dropped.
      auto startOver = [&] {
        held.resumeSegments.reset();
        held.sink.reset();
        if (int e = ResumeStore::writeClaim(claim, files.record, true)) throw ioError(e);
        try {
          openSink(false, true);
        } catch (const TransferError&) {
          // A part file that could not be started over is gone, and so is what named it.
          if (!pathTaken(files.part)) ResumeStore::remove(files.record);
          throw;
        }
      };
      if (fit == ResumeFit::unusable) {
        startOver();
      } else {
        held.resumeSegments = loaded->segments;
        openSink(false, false);
      }
      if (held.sink && !held.lock.holds(files.part)) continue;  // replaced under us: not ours
      if (held.sink && fit == ResumeFit::askTheBytes &&
          !sameBytesOnDisk(loaded->segments, *held.sink, info.finalURL, session, opts)) {
        Log::warn("the file on the server is not the one partly downloaded; starting over");
        startOver();
      }
    } else {
      // Only this download's own record is replaced (resolveDestination let it be).
      bool replace = false;
      if (pathTaken(files.record)) {
        auto loaded = ResumeStore::load(files.record);
        if (files.file != dest || !loaded || !recordOf(*loaded, info)) continue;
        replace = true;
      }
      struct stat mine {};
      err = ResumeStore::writeClaim(claim, files.record, replace, &mine);
      if (err == EEXIST) continue;
      if (err != 0) throw ioError(err);
      testpoint::reach("claim written", files.record);
      try {
        openSink(true, false);
      } catch (const TransferError&) {
        unlinkIfSame(files.record, mine);  // the sink removed what it created
        throw;
      }
      // A part file appeared under us. Another download of ours would have replaced the claim
      // first; this one is another program's, and the claim must not name it.
      if (!held.sink) {
        unlinkIfSame(files.record, mine);
        continue;
      }
      testpoint::reach("part created", files.part);
      held.lock = FileLock::take(files.part, err);
      // Another process took the new file between its creation and the lock: it is theirs.
      if (!held.lock) continue;
    }
    if (held.sink) return held;
  }
  throw TransferError(
      DownloadError::io("could not reserve a destination for " + dest.filename().string()));
}

// A run that ended between the final move and the removal of its claim: this download's record
// lies beside a file of the recorded size (and digest, when one is expected), with no part
// file. The download is done; only the record is left to remove.
std::optional<DownloadResult> Downloader::finishedEarlier(
    const Files& files, const Url& url, std::chrono::steady_clock::time_point started) const {
  if (pathTaken(files.part) || PartClaims::shared().isClaimed(files.part)) return std::nullopt;
  auto record = ResumeStore::load(files.record);
  if (!record || record->url != url.text() || record->totalSize < 0) return std::nullopt;
  struct stat st;
  if (::lstat(files.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<int64_t>(st.st_size) != record->totalSize) {
    return std::nullopt;
  }
  DownloadResult result;
  if (options_.expectedSHA256 && !options_.expectedSHA256->empty()) {
    result.sha256 = cancellable(token_, [&] { return Checksum::sha256(files.file, token_); });
    if (*result.sha256 != ascii::lower(*options_.expectedSHA256)) return std::nullopt;
  }
  ResumeStore::remove(files.record);
  result.destination = Url::fromFilePath(fs::absolute(files.file));
  result.bytes = record->totalSize;
  result.resumedFrom = record->totalSize;
  result.elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.mirrorsUsed = 1;
  return result;
}

// Validators that differ, or none at all, do not tell whether the server's file is the one
// whose bytes are on disk: sampled windows of those bytes, fetched again, do. A failed fetch
// fails the download and keeps the files for the next start.
bool Downloader::sameBytesOnDisk(const std::vector<ResumeRecord::Seg>& segments,
                                 const FileSink& sink, const Url& url,
                                 const HTTPProbe::Session& session, const DownloadOptions& opts) {
  std::vector<HTTPProbe::Window> written;
  for (const auto& s : segments) {
    if (s.current > s.start) written.push_back({s.start, s.current - 1});
  }
  const std::vector<HTTPProbe::Window> windows = HTTPProbe::sampleWrittenRanges(written);
  if (windows.empty()) return false;  // nothing to keep
  std::string onDisk;
  for (const auto& w : windows) {
    std::string bytes(static_cast<size_t>(w.last - w.first + 1), '\0');
    if (!sink.read(bytes.data(), bytes.size(), w.first)) return false;
    onDisk += bytes;
  }
  return cancellable(session.cancel,
                     [&] { return HTTPProbe::fingerprint(url, windows, session, opts); }) == onDisk;
}

// A server that passed the range probe but then ignores ranges gets one more try as a single
// stream from the start. A file found changed on the server starts over once, from a new probe,
// under the new file's validators.
SegmentedOutcome Downloader::transfer(SegmentedConfig& cfg, const Reservation& held,
                                      const OnProgress& progress,
                                      const std::function<SegmentedConfig()>& again) {
  // The record gives way to a claim in one step, never to nothing: the part file stays named
  // while its bytes are started over. A claim that cannot be written is a disk error.
  auto claimOnly = [&] {
    const ResumeRecord claim =
        ResumeStore::claim(cfg.recordURL, cfg.total, cfg.etag, cfg.lastModified);
    if (int err = ResumeStore::writeClaim(claim, held.files.record, true)) {
      throw TransferError(DownloadError::io(posixDescription(err)));
    }
  };
  auto reopen = [&](bool startOver) {
    try {
      return std::make_shared<FileSink>(held.files.part, cfg.total, false, startOver);
    } catch (const TransferError& reopen) {
      throw TransferError(DownloadError::io(reopen.description()));
    }
  };
  std::shared_ptr<FileSink> sink = held.sink;
  bool changedOnce = false;
  bool singleStream = false;
  for (;;) {
    // A finished engine leaves a claim in place of its ranges, until the file is in place.
    try {
      return runEngine(cfg, sink, progress);
    } catch (const TransferError& e) {
      const DownloadError* de = e.downloadError();
      if (de && de->is<DownloadError::FileChanged>()) {
        if (changedOnce) {
          // Its bytes are of neither file: the next start begins afresh. The part file goes
          // first, so that it is never left without its record.
          ::unlink(held.files.part.c_str());
          ResumeStore::remove(held.files.record);
          throw;
        }
        changedOnce = true;
        Log::warn("the file changed on the server during the download; starting over");
        // The engine left a claim of the old file; the new one's takes its place.
        cfg = again();
        claimOnly();
        sink = reopen(true);
        continue;
      }
      if (singleStream || !de || !de->is<DownloadError::RangeNotHonored>() || !cfg.ranged) throw;
    }
    Log::warn("server passed the range probe but ignored ranges; retrying as a single stream");
    claimOnly();  // none of its ranges resume any more
    singleStream = true;
    sink = reopen(false);
    cfg.ranged = false;
    cfg.resumeSegments.reset();
  }
}

SegmentedOutcome Downloader::runEngine(const SegmentedConfig& cfg, std::shared_ptr<FileSink> sink,
                                       const OnProgress& progress) {
  auto engine = std::make_shared<SegmentedDownload>(cfg, sink, progress);
  {
    std::unique_lock lock(lock_);
    if (cancelled_) {
      lock.unlock();
      sink->close();
      throw cancelledError();
    }
    engine_ = engine;
  }
  struct Clear {
    Downloader* self;
    ~Clear() {
      std::lock_guard lock(self->lock_);
      self->engine_.reset();
    }
  } clear{this};
  return engine->run();
}

// The part file holds exactly the expected bytes and, when asked, the expected digest.
Downloader::Verified Downloader::verify(const SegmentedConfig& cfg, const Files& files,
                                        const SegmentedOutcome& outcome) const {
  Verified out;
  if (cfg.total) {
    out.bytes = *cfg.total;
  } else {
    ::truncate(files.part.c_str(), outcome.finalSize);
    out.bytes = outcome.finalSize;
  }
  const int64_t actual = fileSize(files.part).value_or(-1);
  if (actual != out.bytes) throw TransferError(DownloadError::sizeMismatch(out.bytes, actual));

  if (!options_.expectedSHA256 || options_.expectedSHA256->empty()) return out;
  const std::string want = ascii::lower(*options_.expectedSHA256);
  try {
    out.sha256 = Checksum::sha256(files.part, token_);
  } catch (const TransferError&) {
    if (!token_->isCancelled()) throw;
    // Verified again at the next start, without fetching anything.
    if (cfg.ranged && cfg.total && options_.resume) {
      ResumeRecord done;
      done.version = 2;
      done.url = cfg.recordURL;
      done.totalSize = *cfg.total;
      done.etag = cfg.etag;
      done.lastModified = cfg.lastModified;
      done.segments = {{0, *cfg.total - 1, *cfg.total}};
      ResumeStore::save(done, files.record);
    }
    throw cancelledError();
  }
  if (*out.sha256 != want) {
    throw TransferError(DownloadError::checksumMismatch(want, *out.sha256));
  }
  return out;
}

// Moves the part file to its name without replacing anything: a name taken in the meantime
// moves it to the next free numbered name instead.
fs::path Downloader::place(const Files& files) {
  testpoint::reach("before move", files.part);
  fs::path finalPath = files.file;
  for (int attempt = 0;; ++attempt) {
    if (pathTaken(finalPath)) finalPath = uniqueURL(files.file);
    int err = renameNoReplace(files.part, finalPath);
    if (err == 0) {
      testpoint::reach("after move", finalPath);
      return finalPath;
    }
    if (err != EEXIST || attempt >= 10000) {
      throw TransferError(DownloadError::io(posixDescription(err)));
    }
    finalPath = uniqueURL(files.file);
  }
}

}  // namespace zelto
