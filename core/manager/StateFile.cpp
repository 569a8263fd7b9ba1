#include "manager/StateFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Errors.hpp"
#include "platform/FileOps.hpp"

namespace zelto::StateFile {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) {
  return posixDescription(e);
}

// For a file state.json the prefix is ".state.json.tmp-"; lstat leaves links and folders of such a
// name alone. A folder that cannot be listed just skips the loop.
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

// The file the list is written to: a state file kept as a link to a file elsewhere is replaced
// where that file is, so the link stays and both names keep one list.
fs::path writtenFile(const fs::path& file, std::error_code& ec) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  return fs::weakly_canonical(file, ec);
}

std::optional<std::string> failure(int err) {
  if (err == 0) return std::nullopt;
  return errnoText(err);
}

}  // namespace

std::optional<std::string> createFolders(const fs::path& dir) {
  return failure(makePrivateFolders(dir));
}

Loaded read(const fs::path& file) {
  Loaded out;
  removeLeftovers(file);
  std::error_code ec;
  if (fs::path target = writtenFile(file, ec); !ec && target != file) removeLeftovers(target);
  // The list has no size limit of its own; a link to a file kept elsewhere is followed.
  SmallFile read = readSmallFile(file, std::numeric_limits<size_t>::max(), Links::follow);
  if (read.error == ENOENT) return out;
  if (read.error != 0) {
    out.kind = Loaded::Kind::unreadable;
    out.error = errnoText(read.error);
    return out;
  }
  try {
    out.state = nlohmann::json::parse(read.bytes).get<ManagerState>();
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
  if (auto err = createFolders(file.parent_path())) return err;
  std::error_code ec;
  fs::path target = writtenFile(file, ec);
  if (ec) return ec.message();
  // The temporary's name is the one removeLeftovers looks for.
  return failure(replaceFile(target, bytes));
}

Moved moveAside(const fs::path& file, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Six ints of up to 11 characters, two letters and the terminator need at most 69 bytes.
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string base = file.filename().string() + ".corrupt-" + stamp;
  Moved out;
  for (int n = 1; n <= 1000; ++n) {
    fs::path target = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    int e = renameNoReplace(file, target);
    if (e == 0) {
      out.to = target;
      return out;
    }
    // Only a taken name moves on to the next one, from base over base-2 up to base-1000; any other
    // error ends the search.
    if (e != EEXIST) {
      out.error = errnoText(e);
      return out;
    }
  }
  out.error = errnoText(EEXIST);
  return out;
}

}  // namespace zelto::StateFile
