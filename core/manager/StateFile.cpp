#include "manager/StateFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/TransferError.hpp"

namespace zelto::StateFile {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) {
  return posixDescription(e);
}

void removeLeftovers(const fs::path& file) {
  std::string prefix = "." + file.filename().string() + ".tmp-";
  std::error_code ec;
  fs::directory_iterator it(file.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(it->path().c_str());
    }
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoText(errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && e != EINVAL && e != EROFS) return errnoText(e);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> createFolders(const fs::path& dir) {
  fs::path p;
  for (const auto& part : dir.lexically_normal()) {
    p /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errnoText(errno);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return errnoText(errno);
    if (!S_ISDIR(st.st_mode)) return errnoText(ENOTDIR);
  }
  return std::nullopt;
}

Loaded read(const fs::path& file) {
  Loaded out;
  removeLeftovers(file);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.kind = Loaded::Kind::unreadable;
    out.error = errnoText(errno);
    return out;
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.kind = Loaded::Kind::unreadable;
      out.error = errnoText(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  try {
    out.state = nlohmann::json::parse(bytes).get<ManagerState>();
    out.kind = Loaded::Kind::loaded;
  } catch (const std::exception& e) {
    out.kind = Loaded::Kind::unreadable;
    out.error = e.what();
  }
  return out;
}

std::string encode(const ManagerState& state) {
  // Invalid UTF-8 in a name from a server must not make every later save fail.
  return nlohmann::json(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> write(const fs::path& file, const ManagerState& state) {
  std::string bytes;
  try {
    bytes = encode(state);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  fs::path dir = file.parent_path();
  if (auto err = createFolders(dir)) return err;
  std::string tmpl = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errnoText(errno);
  auto fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return std::optional<std::string>(errnoText(e));
  };
  if (!writeAll(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmpl.c_str(), file.c_str()) != 0) return fail(errno);
  return syncFolder(dir);
}

Moved moveAside(const fs::path& file, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string base = file.filename().string() + ".corrupt-" + stamp;
  Moved out;
  for (int n = 1; n <= 1000; ++n) {
    fs::path target = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      out.to = target;
      return out;
    }
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
      // No RENAME_NOREPLACE here: link() never replaces either.
      if (::link(file.c_str(), target.c_str()) == 0) {
        ::unlink(file.c_str());
        out.to = target;
        return out;
      }
      e = errno;
    }
    if (e != EEXIST) {
      out.error = errnoText(e);
      return out;
    }
  }
  out.error = errnoText(EEXIST);
  return out;
}

}  // namespace zelto::StateFile
