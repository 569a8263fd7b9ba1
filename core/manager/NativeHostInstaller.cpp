#include "manager/NativeHostInstaller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/Log.hpp"
#include "engine/TransferError.hpp"

namespace zelto::NativeHostInstaller {

namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void warnNotWritten(std::string_view folder, const std::string& description) {
  Log::warn([&] {
    return "native host manifest not written for " + std::string(folder) + ": " + description;
  });
}

// The current bytes, or none when missing, unreadable or not a small regular file.
std::optional<std::string> readSmallFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 16)) {
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    if (n == 0) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Temporary file in the same folder, fsync, rename, fsync of the folder; an errno on failure.
int writeAtomically(const fs::path& target, const std::string& bytes) {
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX"));
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  size_t done = 0;
  while (done < bytes.size() && err == 0) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // Browsers run as the same user; the manifest holds nothing secret.
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace

std::optional<fs::path> hostPath(const Paths& paths) {
  if (!paths.executable.is_absolute()) return std::nullopt;
  fs::path dir = paths.executable.parent_path();
  for (const fs::path& p :
       {dir / "zelto-host", (dir / ".." / "libexec" / "zelto" / "zelto-host").lexically_normal()}) {
    if (isExecutableFile(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> manifest(const fs::path& host) {
  nlohmann::json origins = nlohmann::json::array();
  for (std::string_view id : extensionIDs) {
    origins.push_back("chrome-extension://" + std::string(id) + "/");
  }
  nlohmann::json m = {{"name", hostName},
                      {"description", "Zelto download handoff"},
                      {"path", host.string()},
                      {"type", "stdio"},
                      {"allowed_origins", origins}};
  try {
    return m.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a path that is not UTF-8
  }
}

int install(const Paths& paths) {
  auto host = hostPath(paths);
  if (!host) return 0;
  auto bytes = manifest(*host);
  if (!bytes || paths.configHome.empty()) return 0;
  int count = 0;
  for (std::string_view folder : browserDirectories) {
    fs::path browser = paths.configHome / folder;
    std::error_code ec;
    if (!fs::exists(browser, ec)) continue;
    fs::path hosts = browser / "NativeMessagingHosts";
    fs::create_directories(hosts, ec);
    if (!ec && !fs::is_directory(hosts, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      warnNotWritten(folder, posixDescription(ec.value()));
      continue;
    }
    fs::path file = hosts / manifestFileName;
    if (readSmallFile(file) == bytes) {
      ++count;
      continue;
    }
    if (int err = writeAtomically(file, *bytes); err != 0) {
      warnNotWritten(folder, posixDescription(err));
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace zelto::NativeHostInstaller
