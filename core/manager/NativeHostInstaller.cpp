/*
 * Finds the native host program, builds one JSON manifest with its path and the allowed
 * extensions, and puts the same bytes into the folder of every browser present. install() drives
 * these steps in order and returns 0 without logging when the host, the manifest or the config
 * folder is missing. A failure for one browser is logged and does not stop the others.
 */
#include "manager/NativeHostInstaller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/Log.hpp"
#include "platform/Errors.hpp"
#include "platform/FileOps.hpp"

namespace zelto::NativeHostInstaller {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a program passes; the regular-file test is needed because a
// folder that may be entered passes X_OK too.
bool isExecutableFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void warnNotWritten(std::string_view folder, const std::string& description) {
  Log::warn([&] {
    return "native host manifest not written for " + std::string(folder) + ": " + description;
  });
}

}  // namespace

std::optional<fs::path> hostPath(const Paths& paths) {
  if (!paths.executable.is_absolute()) return std::nullopt;
  fs::path dir = paths.executable.parent_path();
  // For /usr/bin/zelto this tries /usr/bin/zelto-host, then /usr/libexec/zelto/zelto-host.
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
    // A path that exists without being a folder becomes an error here, so both cases share the
    // warning below.
    if (!ec && !fs::is_directory(hosts, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      warnNotWritten(folder, posixDescription(ec.value()));
      continue;
    }
    fs::path file = hosts / manifestFileName;
    // Matching bytes count as up to date without a write; a read error, a missing file included,
    // falls through to the replacement.
    if (SmallFile current = readSmallFile(file, 1 << 16);
        current.error == 0 && current.bytes == *bytes) {
      ++count;
      continue;
    }
    ReplaceOptions how;
    how.mode = 0644;  // browsers run as the same user; the manifest holds nothing secret
    how.folderSync = FolderSync::bestEffort;
    if (int err = replaceFile(file, *bytes, how); err != 0) {
      warnNotWritten(folder, posixDescription(err));
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace zelto::NativeHostInstaller
