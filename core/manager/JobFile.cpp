#include "manager/JobFile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/TransferError.hpp"

namespace zelto::JobFile {

namespace fs = std::filesystem;

namespace {

Identity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool safeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> stringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string randomUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno != EINTR) throw TransferError::posix(errno);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

void fsyncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// True when p (absolute, normalised) lies under /proc, or below home in a component that
// starts with ".".
bool forbiddenFolder(const fs::path& p, const fs::path& home) {
  auto it = p.begin();
  if (it != p.end() && ++it != p.end() && *it == "proc") return true;
  it = p.begin();
  for (const fs::path& part : home.lexically_normal()) {
    if (part.empty()) continue;  // a trailing separator
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  for (; it != p.end(); ++it) {
    if (it->string().starts_with('.')) return true;
  }
  return false;
}

// The real path of p's longest existing prefix, with the rest of p after it.
fs::path resolvedPath(const fs::path& p) {
  fs::path existing = p, rest;
  while (true) {
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
      fs::path out(real);
      std::free(real);
      return rest.empty() ? out : out / rest;
    }
    if (!existing.has_relative_path()) return p;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

}  // namespace

bool isJobName(std::string_view name) {
  return name.size() > extension.size() && name.ends_with(extension);
}

std::optional<Job> parse(std::string_view bytes) {
  auto obj = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;
  auto urlText = stringMember(obj, "url");
  if (!urlText) return std::nullopt;
  auto url = Url::parse(*urlText);
  if (!url) return std::nullopt;
  Job job;
  job.url = *url;
  // A header value that could split a request is dropped; the download itself still comes.
  auto header = [&](const char* name) {
    auto v = stringMember(obj, name);
    return v && safeHeaderValue(*v) ? v : std::nullopt;
  };
  job.cookie = header("cookie");
  job.referrer = header("referrer");
  job.userAgent = header("userAgent");
  job.directory = stringMember(obj, "directory");
  job.filename = stringMember(obj, "filename");
  return job;
}

std::string serialize(const Job& job) {
  nlohmann::json obj = {{"url", job.url.text()}};
  auto put = [&](const char* name, const std::optional<std::string>& v) {
    if (v) obj[name] = *v;
  };
  put("cookie", job.cookie);
  put("referrer", job.referrer);
  put("userAgent", job.userAgent);
  put("directory", job.directory);
  put("filename", job.filename);
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

fs::path resolveDirectory(const std::optional<std::string>& directory, const fs::path& home,
                          const fs::path& fallback) {
  if (!directory || directory->empty()) return fallback;
  std::string text = *directory;
  if (text.find('\0') != std::string::npos) return fallback;
  if (text == "~" || text.starts_with("~/")) {
    if (!home.is_absolute()) return fallback;
    text = home.string() + text.substr(1);
  }
  fs::path p(text);
  if (!p.is_absolute()) return fallback;
  for (const fs::path& part : p) {
    if (part == "..") return fallback;
  }
  p = p.lexically_normal();
  if (forbiddenFolder(p, home)) return fallback;
  // The same folder has other spellings: /proc/self/root/…, /proc/self/cwd/…, any link.
  fs::path resolved = resolvedPath(p);
  if (forbiddenFolder(resolved, home) || forbiddenFolder(resolved, resolvedPath(home))) {
    return fallback;
  }
  return p;
}

std::optional<Identity> identify(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

ReadResult read(const fs::path& path) {
  ReadResult r;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return r;
  r.identity = identityOf(st);
  if (S_ISDIR(st.st_mode)) return r;
  r.kind = ReadResult::Kind::invalid;
  // Links, FIFOs, sockets and devices are never opened.
  if (!S_ISREG(st.st_mode) || st.st_size > maxSize) return r;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) r.kind = ReadResult::Kind::skip;
    return r;
  }
  std::string bytes;
  struct stat fst {};
  bool ok = ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_size <= maxSize;
  if (ok) {
    r.identity = identityOf(fst);
    // The file may grow after fstat: never read past the cap.
    bytes.resize(static_cast<size_t>(maxSize) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    ok = ok && got <= static_cast<size_t>(maxSize);
  }
  ::close(fd);
  if (!ok) return r;
  r.job = parse(bytes);
  if (r.job) r.kind = ReadResult::Kind::job;
  return r;
}

int makeInboxFolder(const fs::path& dir) {
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return errno;
  }
  return 0;
}

fs::path write(const fs::path& inbox, const Job& job) {
  std::string uuid = randomUUID();
  fs::path tmp = inbox / ("." + uuid + ".tmp");
  fs::path target = inbox / (uuid + std::string(extension));
  std::string bytes = serialize(job);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw TransferError::posix(errno);
  int err = 0;
  size_t done = 0;
  while (done < bytes.size() && err == 0) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw TransferError::posix(err);
  }
  fsyncFolder(inbox);
  return target;
}

}  // namespace zelto::JobFile
