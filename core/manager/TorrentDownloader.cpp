#include "manager/TorrentDownloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Uuid.hpp"
#include "engine/HTTPProbe.hpp"
#include "engine/TransferError.hpp"
#include "manager/TorrentLimits.hpp"
#include "platform/Fd.hpp"
#include "platform/HttpFetch.hpp"
#include "platform/Process.hpp"
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;
using json = nlohmann::json;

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
  if (int closed = fd.close(); err == 0) err = closed;
  if (err != 0) {
    ::unlink(path.c_str());
    throw TransferError::posix(err);
  }
  return path;
}

// Numbers from the helper are untrusted: a float far out of range must not reach an integer
// cast (undefined behaviour), and counts are never negative.
std::optional<int64_t> saturatedInt(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

int64_t count(const json& obj, const char* key, int64_t max = std::numeric_limits<int64_t>::max()) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  int64_t v = saturatedInt(*it).value_or(0);
  return v < 0 ? 0 : (v > max ? max : v);
}

double rate(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  return std::isfinite(d) && d > 0 ? d : 0;
}

// Frees the registration of the helper and the temporary ".torrent" on every way out.
struct Cleanup {
  std::mutex& mutex;
  std::shared_ptr<ChildProcess>& process;
  std::optional<fs::path> tempFile;
  ~Cleanup() {
    {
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
    for (int i = 0; i < 6; ++i) {
      candidates.push_back(d / "torrent-helper" / "zelto-torrent");
      if (d == d.parent_path()) break;
      d = d.parent_path();
    }
  }
  // Relative PATH entries would depend on the working folder.
  size_t start = 0;
  const std::string& path = paths.pathEnv;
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

std::string TorrentDownloader::sourceArgument(const Url& source,
                                              std::optional<fs::path>& tempFile) {
  if (source.scheme() == "magnet") return source.text();
  if (source.isFile()) {
    auto p = source.filePath();
    if (!p) throw TransferError(DownloadError::badStatus(0));
    // The helper refuses it too; saying so here gives the same text as a fetched one.
    struct stat st {};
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
    if (cancelled_ && e.isCancelled()) throw TransferError(DownloadError::cancelled());
    throw TransferError(e);
  }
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
                                           const std::string& ownName, OnStart onStart,
                                           OnProgress progress) {
  auto helper = helperPath(paths_);
  if (!helper) throw TransferError(DownloadError::io("zelto-torrent helper not found"));
  auto startTime = std::chrono::steady_clock::now();

  Cleanup cleanup{mutex_, process_, std::nullopt};
  std::string sourceArg = sourceArgument(source, cleanup.tempFile);

  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw TransferError::posix(ec.value());

  std::vector<std::string> args = {"-o", directory.string(), "-upload-limit",
                                   std::to_string(options_.uploadLimitKB)};
  if (options_.downloadLimitKB >= 1) {
    args.push_back("-download-limit");
    args.push_back(std::to_string(options_.downloadLimitKB));
  }
  if (options_.seedAfterComplete) args.push_back("-seed");
  const bool continues = !ownName.empty() && appendComponent(directory, ownName);
  if (continues) {
    args.push_back("-name");
    args.push_back(ownName);
  }
  // Fixed here, while this process surely lives: the helper compares it with its parent.
  args.push_back("-parent-pid");
  args.push_back(std::to_string(::getpid()));
  args.push_back(sourceArg);

  std::shared_ptr<ChildProcess> child =
      platformCall([&] { return ChildProcess::make(*helper, std::move(args)); });
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) throw TransferError(DownloadError::cancelled());
    process_ = child;
  }
  platformCall([&] { child->spawn(); });
  {
    // A cancel() between registration and spawn found nothing to signal yet.
    std::lock_guard lock(mutex_);
    if (cancelled_) child->terminate();
  }

  std::string name = continues ? ownName : displayName(source);
  int64_t total = 0, completed = 0;
  bool started = false;
  std::string buffer;
  bool discarding = false;  // inside a line that outgrew the cap

  auto handleLine = [&](std::string_view line) {
    json obj = json::parse(line, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return;
    auto typeIt = obj.find("type");
    std::string type = typeIt != obj.end() && typeIt->is_string() ? typeIt->get<std::string>() : "";
    if (type == "error") {
      auto e = obj.find("error");
      std::string text =
          e != obj.end() && e->is_string() ? e->get<std::string>() : "torrent failed";
      throw TransferError(DownloadError::exhaustedRetries(text));
    }
    if (auto n = obj.find("name"); n != obj.end() && n->is_string()) {
      auto s = n->get<std::string>();
      if (appendComponent(directory, s)) name = s;
    }
    if (auto t = obj.find("total"); t != obj.end()) {
      if (auto v = saturatedInt(*t)) total = *v < 0 ? 0 : *v;
    }
    if (auto c = obj.find("completed"); c != obj.end()) {
      if (auto v = saturatedInt(*c)) completed = *v < 0 ? 0 : *v;
    }
    int64_t peers = count(obj, "peers", std::numeric_limits<int32_t>::max());
    int64_t seeds = count(obj, "seeds", std::numeric_limits<int32_t>::max());
    double down = rate(obj, "rate");
    double up = rate(obj, "upload");
    int64_t uploaded = count(obj, "uploaded");
    if (!started && total >= 1) {
      started = true;
      if (onStart) onStart(name);
    }
    if (progress) {
      DownloadProgress p;
      if (total >= 1) p.totalBytes = total;
      p.receivedBytes = completed;
      p.bytesPerSecond = down;
      p.activeConnections = peers;
      p.connectionLimit = peers;
      p.peers = peers;
      p.seeds = seeds;
      p.uploadBytesPerSecond = up;
      p.uploadedBytes = uploaded;
      progress(p);
    }
    if (type == "done") child->terminate();
  };

  try {
    char chunk[65536];
    while (size_t n = child->read(chunk, sizeof chunk)) {
      buffer.append(chunk, n);
      size_t from = 0;
      for (size_t lf; (lf = buffer.find('\n', from)) != std::string::npos; from = lf + 1) {
        if (discarding || lf - from > maxLineLength) {
          discarding = false;
          continue;
        }
        handleLine(std::string_view(buffer).substr(from, lf - from));
      }
      buffer.erase(0, from);
      if (buffer.size() > maxLineLength) {
        buffer.clear();
        discarding = true;
      }
    }
  } catch (...) {
    // Do not wait for the helper: a reaper ends and collects it.
    child->abandon();
    throw;
  }
  child->wait();

  {
    std::lock_guard lock(mutex_);
    if (cancelled_) throw TransferError(DownloadError::cancelled());
  }
  if (total < 1 || completed < total) {
    throw TransferError(DownloadError::exhaustedRetries("torrent stopped before completion"));
  }
  // The helper's word alone is not enough: the file may have gone since.
  fs::path destination = appendComponent(directory, name).value_or(directory);
  struct stat st {};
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
    cancelled_ = true;
    p = process_;
  }
  cancelToken_->cancel();
  if (p) p->terminate();
}

}  // namespace zelto
