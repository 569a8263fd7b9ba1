/*
 * Runs one torrent transfer in a child process. download() finds the helper, turns the source into
 * an argument it can take (fetching a remote ".torrent" into a temporary file first), starts it,
 * and feeds its output through the line reader and the report parser to the callbacks until the
 * output ends. cancel() may come from another thread at any point, so cancelled_ and process_ are
 * shared under mutex_ and download() looks at the flag again around each blocking stage.
 */
#include "manager/TorrentDownloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/Uuid.hpp"
#include "engine/HTTPProbe.hpp"
#include "engine/TransferError.hpp"
#include "manager/TorrentHelperProtocol.hpp"
#include "manager/TorrentLimits.hpp"
#include "platform/Fd.hpp"
#include "platform/HttpFetch.hpp"
#include "platform/Process.hpp"
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Writes the fetched bytes to a file nobody else can have planted or can read.
fs::path writeTempTorrent(const fs::path& tmpDir, const std::string& bytes) {
  fs::path path = tmpDir / ("zelto-" + Uuid::random().text() + ".torrent");
  UniqueFd fd = openFd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) throw TransferError::posix(errno);
  int err = writeAll(fd.get(), bytes);
  // The file is closed even after a failed write, and the first error is the one kept.
  if (int closed = fd.close(); err == 0) err = closed;
  if (err != 0) {
    ::unlink(path.c_str());
    throw TransferError::posix(err);
  }
  return path;
}

// Frees the registration of the helper and the temporary ".torrent" on every way out.
struct Cleanup {
  std::mutex& mutex;
  std::shared_ptr<ChildProcess>& process;
  std::optional<fs::path> tempFile;
  ~Cleanup() {
    {
      // process refers to the member process_, which cancel() copies under this same mutex. The
      // temporary file goes last because the helper was given its path.
      std::lock_guard lock(mutex);
      process.reset();
    }
    if (tempFile) ::unlink(tempFile->c_str());
  }
};

}  // namespace

TorrentDownloader::TorrentDownloader(TorrentOptions options, Paths paths)
    : options_(options), paths_(std::move(paths)) {}

TorrentDownloader::~TorrentDownloader() = default;

std::optional<fs::path> TorrentDownloader::helperPath(const Paths& paths) {
  std::vector<fs::path> candidates;
  if (paths.torrentHelperEnv && !paths.torrentHelperEnv->empty()) {
    candidates.push_back(*paths.torrentHelperEnv);
  }
  if (!paths.executable.empty()) {
    fs::path dir = paths.executable.parent_path();
    candidates.push_back(dir / "zelto-torrent");
    candidates.push_back((dir / ".." / "libexec" / "zelto" / "zelto-torrent").lexically_normal());
    fs::path d = dir;
    // Looks in at most six folders, from the executable's own upwards, and stops at the root,
    // which is its own parent. For /a/b/zelto that is /a/b, /a and /.
    for (int i = 0; i < 6; ++i) {
      candidates.push_back(d / "torrent-helper" / "zelto-torrent");
      if (d == d.parent_path()) break;
      d = d.parent_path();
    }
  }
  // Relative PATH entries would depend on the working folder.
  size_t start = 0;
  const std::string& path = paths.pathEnv;
  // With "/usr/bin:bin:/opt" the entries start at 0, 9 and 13: "bin" is skipped as relative, and
  // start becomes 18, past the size of 17, which ends the loop. An empty PATH gives one empty
  // entry, also skipped.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    if (!entry.empty() && entry[0] == '/') candidates.push_back(entry + "/zelto-torrent");
    start = end + 1;
  }
  for (const auto& c : candidates) {
    if (isExecutableFile(c)) return fs::absolute(c);
  }
  return std::nullopt;
}

// A magnet link and a local file go to the helper as they are; tempFile is set only for a fetched
// source, once the file is completely written.
std::string TorrentDownloader::sourceArgument(const Url& source,
                                              std::optional<fs::path>& tempFile) {
  if (source.scheme() == "magnet") return source.text();
  if (source.isFile()) {
    auto p = source.filePath();
    if (!p) throw TransferError(DownloadError::badStatus(0));
    // The helper refuses it too; saying so here gives the same text as a fetched one.
    struct stat st {};
    // A file that cannot be examined passes this test and its path is still handed on. Exactly
    // 10485760 bytes are accepted, one more is not.
    if (::stat(p->c_str(), &st) == 0 && st.st_size > maxTorrentMetadataSize) {
      throw TransferError(DownloadError::io(torrentTooLargeText));
    }
    return p->string();
  }
  if (!source.isHTTP()) throw TransferError(DownloadError::badStatus(0));

  // A plain request: none of the item's headers, only the builder's defaults.
  DownloadOptions opts;
  opts.requestTimeout = 20;
  http::Request request = HTTPProbe::request(source, opts);
  http::FetchOptions fetchOptions;
  fetchOptions.maxBody = maxTorrentMetadataSize;
  fetchOptions.acceptHead = [](const http::ResponseHead& h) {
    return h.status >= 200 && h.status <= 299;
  };
  http::FetchResult r;
  try {
    r = http::fetch(request, fetchOptions, cancelToken_);
  } catch (const PlatformError& e) {
    std::lock_guard lock(mutex_);
    // Both conditions must hold, so a platform error unrelated to cancel() keeps its own text even
    // if a cancel arrives at the same moment.
    if (cancelled_ && e.isCancelled()) throw TransferError(DownloadError::cancelled());
    throw TransferError(e);
  }
  // The status is tested before the size, so an error page is reported by its status and its body
  // never becomes a torrent file.
  if (r.end == http::FetchResult::End::refused || r.head.status < 200 || r.head.status > 299) {
    throw TransferError(DownloadError::badStatus(r.head.status));
  }
  if (r.end == http::FetchResult::End::tooLarge) {
    throw TransferError(DownloadError::io(torrentTooLargeText));
  }
  tempFile = writeTempTorrent(paths_.tmpDir, r.body);
  return tempFile->string();
}

DownloadResult TorrentDownloader::download(const Url& source, const fs::path& directory,
                                           const std::string& ownName, const fs::path& resumeFile,
                                           OnStart onStart, OnProgress progress) {
  auto helper = helperPath(paths_);
  if (!helper) throw TransferError(DownloadError::io("zelto-torrent helper not found"));
  auto startTime = std::chrono::steady_clock::now();

  // Set up before the source is resolved, so that a temporary file is removed whichever later step
  // throws.
  Cleanup cleanup{mutex_, process_, std::nullopt};
  std::string sourceArg = sourceArgument(source, cleanup.tempFile);

  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw TransferError::posix(ec.value());

  // The helper's record of the download, beside the state file and the user's alone.
  if (!resumeFile.empty()) {
    std::error_code ignored;
    // create_directories returns true only if it created the folder, so the permissions of an
    // existing one stay untouched. Errors here do not stop the transfer.
    if (fs::create_directories(resumeFile.parent_path(), ignored)) {
      fs::permissions(resumeFile.parent_path(), fs::perms::owner_all, ignored);
    }
  }

  // An earlier name counts only if it is accepted as a component of the folder. Otherwise the
  // transfer is treated as new: the variable is removed and the provisional name is used.
  const bool continues = !ownName.empty() && appendComponent(directory, ownName);
  std::shared_ptr<ChildProcess> child = platformCall([&] {
    return ChildProcess::make(*helper, torrentHelperArguments(options_, directory, sourceArg));
  });
  // The pid is fixed here, while this process surely lives: the helper compares it with its
  // parent.
  for (auto& [name, value] : torrentHelperEnvironment(
           ::getpid(), continues ? std::optional(ownName) : std::nullopt, resumeFile)) {
    child->setEnvironment(std::move(name), std::move(value));
  }
  {
    std::lock_guard lock(mutex_);
    // Checking the flag and publishing the child under one lock leaves no gap: a cancel() either
    // came earlier and is seen here, or comes later and finds process_ set.
    if (cancelled_) throw TransferError(DownloadError::cancelled());
    process_ = child;
  }
  platformCall([&] { child->spawn(); });
  {
    // A cancel() between registration and spawn found nothing to signal yet.
    std::lock_guard lock(mutex_);
    if (cancelled_) child->terminate();
  }

  TorrentReportParser reports(directory, continues ? ownName : displayName(source));
  TorrentLineReader lines;
  // An exception from here, whether a reported failure or one from a callback, passes through
  // feed() to the catch block below, which abandons the child.
  auto onLine = [&](std::string_view line) {
    auto report = reports.parse(line);
    if (!report) return;
    if (report->type == TorrentReport::Type::failed) {
      throw TransferError(DownloadError::reported(report->error));
    }
    // The parser has already taken in this line's name, so onStart gets it rather than the
    // provisional one.
    if (report->starts && onStart) onStart(reports.name());
    if (progress) progress(report->progress);
    // The helper is told to end, but reading goes on until its output closes, so later lines are
    // still taken in.
    if (report->type == TorrentReport::Type::done) child->terminate();
  };

  try {
    char chunk[65536];
    while (size_t n = child->read(chunk, sizeof chunk)) lines.feed({chunk, n}, onLine);
  } catch (...) {
    // Do not wait for the helper: a reaper ends and collects it.
    child->abandon();
    throw;
  }
  child->wait();

  {
    std::lock_guard lock(mutex_);
    // Tested before the totals, because a helper stopped by cancel() would otherwise be reported
    // as having stopped before completion. A cancel that arrives after the last byte still wins.
    if (cancelled_) throw TransferError(DownloadError::cancelled());
  }
  const int64_t total = reports.total(), completed = reports.completed();
  const std::string& name = reports.name();
  // Success rests on the figures, not on a "done" line: 999 of 1000 fails, 1000 of 1000 passes,
  // and a total that never became known fails too.
  if (total < 1 || completed < total) {
    throw TransferError(DownloadError::exhaustedRetries("torrent stopped before completion"));
  }
  // The helper's word alone is not enough: the file may have gone since.
  fs::path destination = appendComponent(directory, name).value_or(directory);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the destination counts as present whatever
  // it points to.
  if (::lstat(destination.c_str(), &st) != 0) {
    throw TransferError(DownloadError::io("downloaded file missing: " + name));
  }
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  DownloadResult result;
  result.destination = Url::fromFilePath(destination);
  result.bytes = total;
  result.bytesThisSession = completed;
  result.elapsed = elapsed;
  result.averageBytesPerSecond = elapsed > 0 ? static_cast<double>(completed) / elapsed : 0;
  return result;
}

void TorrentDownloader::cancel() {
  std::shared_ptr<ChildProcess> p;
  {
    std::lock_guard lock(mutex_);
    // Set before the token fires, because a fetch stopped by the token reads this flag to report a
    // cancellation. It is never cleared, so a later download() on this object cannot complete.
    cancelled_ = true;
    p = process_;
  }
  cancelToken_->cancel();
  // Called outside the lock; the copy in p keeps the child alive even if download() returns and
  // drops its own references meanwhile.
  if (p) p->terminate();
}

}  // namespace zelto
