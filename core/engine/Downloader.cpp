#include "engine/Downloader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <random>
#include <string>
#include <system_error>

#include "engine/Checksum.hpp"
#include "engine/FileSink.hpp"
#include "engine/HTTPProbe.hpp"
#include "base/Log.hpp"
#include "base/NumberedName.hpp"
#include "engine/MirrorCheck.hpp"
#include "engine/PartClaims.hpp"
#include "engine/ResumeStore.hpp"
#include "engine/SegmentedDownload.hpp"
#include "engine/TransferError.hpp"
#include "platform/FileOps.hpp"
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path r = p;
  r += suffix;
  return r;
}

std::string randomUuid() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint64_t hi = gen(), lo = gen();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;              // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

bool isFolder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name is free when neither it, its part file nor a running download's claim is there.
bool nameFree(const fs::path& p) {
  fs::path part = withSuffix(p, ".part");
  return !pathTaken(p) && !pathTaken(part) && !PartClaims::shared().isClaimed(part);
}

}  // namespace

fs::path Downloader::uniqueURL(const fs::path& path) {
  fs::path folder = path.parent_path();
  for (int n = 1; n <= 10000; ++n) {
    fs::path candidate = folder / numberedName(path.filename().string(), n, maxNameBytes);
    if (nameFree(candidate)) return candidate;
  }
  std::string name = randomUuid() + "-" + path.filename().string();
  return folder / cutUtf8(name, maxNameBytes);
}

fs::path Downloader::resolveDestination(const fs::path& to, const RemoteInfo& info) {
  std::error_code ec;
  fs::path base;
  bool toNamesFile = false;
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
    toNamesFile = true;
  }

  fs::path part = withSuffix(base, ".part");
  // A part file that a running download holds is never shared.
  if (PartClaims::shared().isClaimed(part)) return uniqueURL(base);
  const fs::path record = withSuffix(base, ".zelto");
  if (pathTaken(record)) {
    // A record of another URL belongs to another download (a paused one, say): resuming
    // would fail its check and delete that download's files.
    if (!toNamesFile) {
      auto loaded = ResumeStore::load(record);
      if (loaded && loaded->url != info.originalURL.text() && loaded->url != info.finalURL.text()) {
        return uniqueURL(base);
      }
    }
    return base;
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

std::string lowercase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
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

  // Unsafe item headers are dropped (and logged) once here; every request then carries these.
  DownloadOptions opts = options_;
  opts.headers = HTTPProbe::checkedHeaders(options_.headers);
  const HTTPProbe::Session session{token, url};

  RemoteInfo info = cancellable(token, [&] { return HTTPProbe::probe(url, session, opts); });
  stopIfCancelled();

  std::vector<Url> sources{info.finalURL};
  std::vector<Url> originals{url};
  if (info.acceptsRanges && info.totalSize && *info.totalSize >= 1 && !mirrors.empty()) {
    for (const auto& m :
         cancellable(token, [&] { return MirrorCheck::run(info, mirrors, opts, token); })) {
      sources.push_back(m.source);
      originals.push_back(m.original);
    }
  }
  stopIfCancelled();

  const fs::path dest = resolveDestination(to, info);
  fs::path target = dest;
  PartClaims::Claim claim = PartClaims::shared().tryClaim(withSuffix(target, ".part"));

  // Resume decision, on the destination's files only once they are held by this download.
  bool resume = false;
  std::optional<std::vector<ResumeRecord::Seg>> resumeSegments;
  if (claim) {
    const fs::path record = withSuffix(dest, ".zelto");
    const fs::path part = withSuffix(dest, ".part");
    if (options_.resume) {
      auto loaded = ResumeStore::load(record);
      if (loaded && ResumeStore::validate(*loaded, info, part)) {
        resume = true;
        resumeSegments = loaded->segments;
      }
    }
    if (!resume) {
      ResumeStore::remove(record);
      ::unlink(part.c_str());
    }
  }

  std::shared_ptr<FileSink> sink;
  for (int attempt = 0; attempt < 10000 && !sink; ++attempt) {
    if (!claim) {
      // Only a fresh start ever moves to another name.
      resume = false;
      resumeSegments.reset();
      target = uniqueURL(dest);
      claim = PartClaims::shared().tryClaim(withSuffix(target, ".part"));
      if (!claim) continue;
    }
    try {
      sink = std::make_shared<FileSink>(withSuffix(target, ".part"), info.totalSize, !resume);
    } catch (const TransferError& e) {
      const PosixError* posix = e.posixError();
      if (!resume && posix && posix->errnoValue == EEXIST) {
        claim.release();
        continue;
      }
      if (e.downloadError()) throw;
      throw TransferError(DownloadError::io(e.description()));
    }
  }
  if (!sink) {
    throw TransferError(
        DownloadError::io("could not reserve a destination for " + dest.filename().string()));
  }
  const fs::path partPath = withSuffix(target, ".part");
  const fs::path recordPath = withSuffix(target, ".zelto");

  if (onStart) onStart(target, info);

  SegmentedConfig cfg;
  cfg.sources = sources;
  cfg.originals = originals;
  cfg.total = info.totalSize;
  cfg.ranged = info.acceptsRanges;
  cfg.options = opts;
  cfg.sidecarPath = recordPath;
  cfg.recordURL = url.text();
  cfg.etag = info.etag;
  cfg.lastModified = info.lastModified;
  cfg.resumeSegments = resumeSegments;

  auto runEngine = [&](const SegmentedConfig& config, std::shared_ptr<FileSink> s) {
    auto engine = std::make_shared<SegmentedDownload>(config, s, progress);
    {
      std::unique_lock lock(lock_);
      if (cancelled_) {
        lock.unlock();
        s->close();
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
  };

  SegmentedOutcome outcome;
  try {
    outcome = runEngine(cfg, sink);
  } catch (const TransferError& e) {
    const DownloadError* de = e.downloadError();
    if (!de || !de->is<DownloadError::RangeNotHonored>() || !info.acceptsRanges) throw;
    Log::warn("server passed the range probe but ignored ranges; retrying as a single stream");
    ResumeStore::remove(recordPath);
    std::shared_ptr<FileSink> again;
    try {
      again = std::make_shared<FileSink>(partPath, info.totalSize, false);
    } catch (const TransferError& reopen) {
      throw TransferError(DownloadError::io(reopen.description()));
    }
    cfg.ranged = false;
    cfg.resumeSegments.reset();
    outcome = runEngine(cfg, again);
  }

  int64_t expected = 0;
  if (info.totalSize) {
    expected = *info.totalSize;
  } else {
    ::truncate(partPath.c_str(), outcome.finalSize);
    expected = outcome.finalSize;
  }
  const int64_t actual = fileSize(partPath).value_or(-1);
  if (actual != expected) throw TransferError(DownloadError::sizeMismatch(expected, actual));

  std::optional<std::string> digest;
  if (options_.expectedSHA256 && !options_.expectedSHA256->empty()) {
    const std::string want = lowercase(*options_.expectedSHA256);
    try {
      digest = Checksum::sha256(partPath, token);
    } catch (const TransferError&) {
      if (!token->isCancelled()) throw;
      // Verified again at the next start, without fetching anything.
      if (cfg.ranged && info.totalSize && options_.resume) {
        ResumeRecord done;
        done.version = 2;
        done.url = cfg.recordURL;
        done.totalSize = *info.totalSize;
        done.etag = info.etag;
        done.lastModified = info.lastModified;
        done.segments = {{0, *info.totalSize - 1, *info.totalSize}};
        ResumeStore::save(done, recordPath);
      }
      throw cancelledError();
    }
    if (*digest != want) {
      ResumeStore::remove(recordPath);
      throw TransferError(DownloadError::checksumMismatch(want, *digest));
    }
  }

  fs::path finalPath = target;
  for (int attempt = 0;; ++attempt) {
    if (pathTaken(finalPath)) finalPath = uniqueURL(target);
    int err = renameNoReplace(partPath, finalPath);
    if (err == 0) break;
    if (err != EEXIST || attempt >= 10000) {
      throw TransferError(DownloadError::io(posixDescription(err)));
    }
    finalPath = uniqueURL(target);
  }
  claim.release();

  DownloadResult result;
  result.destination = Url::fromFilePath(fs::absolute(finalPath));
  result.bytes = expected;
  result.bytesThisSession = outcome.totalWritten - outcome.resumedBytes;
  result.resumedFrom = outcome.resumedBytes;
  result.elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.averageBytesPerSecond =
      result.elapsed > 0 ? static_cast<double>(result.bytesThisSession) / result.elapsed : 0;
  result.peakConnections = outcome.peakConnections;
  result.mirrorsUsed = static_cast<int64_t>(sources.size());
  result.sha256 = digest;
  return result;
}

}  // namespace zelto
