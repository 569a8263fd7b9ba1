/*
 * Reads, writes and checks job files, each carrying one download as JSON. read() inspects the
 * entry, loads it within the size limit and passes the bytes to parse(); write() stores what
 * serialize() produces. resolveDirectory() turns a job's folder text into a path or falls back. No
 * state is kept between calls.
 */
#include "manager/JobFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/Uuid.hpp"
#include "engine/TransferError.hpp"
#include "platform/FileOps.hpp"

namespace zelto::JobFile {

namespace fs = std::filesystem;

namespace {

Identity identityOf(const struct stat& st) {
  // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007.
  return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool safeHeaderValue(std::string_view v) {
  // The length 3 is given because the literal holds a NUL, where a view built without it would
  // end.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> stringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  // A member of the wrong type counts as missing, so a numeric filename does not reject the job.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True when p (absolute, normalised) lies under /proc, or below home in a component that
// starts with ".".
bool forbiddenFolder(const fs::path& p, const fs::path& home) {
  auto it = p.begin();
  // The first component of an absolute path is "/", so the second one is compared with "proc".
  if (it != p.end() && ++it != p.end() && *it == "proc") return true;
  it = p.begin();
  // Walks home and p in step. A mismatch means p is not below home, where dot names are allowed:
  // with home /home/u, /srv/.x passes and /home/u/.config does not.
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
    // Moves the last component over to rest. If only /home/u exists, /home/u/a/b gives "b", then
    // "a/b", which is put after the real path of /home/u.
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
  // With exceptions off, a syntax error yields a discarded value, which is no object either, so
  // this one test covers both.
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
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

fs::path resolveDirectory(const std::optional<std::string>& directory, const fs::path& home,
                          const fs::path& fallback) {
  if (!directory || directory->empty()) return fallback;
  std::string text = *directory;
  if (text.find('\0') != std::string::npos) return fallback;
  if (text == "~" || text.starts_with("~/")) {
    if (!home.is_absolute()) return fallback;
    // With home /home/u, "~/dl" becomes /home/u/dl. A form like "~bob/dl" is not expanded and
    // fails the absolute test below.
    text = home.string() + text.substr(1);
  }
  fs::path p(text);
  if (!p.is_absolute()) return fallback;
  // Must come before lexically_normal, which would fold the ".." away.
  for (const fs::path& part : p) {
    if (part == "..") return fallback;
  }
  p = p.lexically_normal();
  if (forbiddenFolder(p, home)) return fallback;
  // The same folder has other spellings: /proc/self/root/…, /proc/self/cwd/…, any link.
  fs::path resolved = resolvedPath(p);
  // Home may itself be reached through a link, so the real path is compared with both spellings of
  // home. The result is still p as normalised, not its real path.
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
  // Leaves kind at its default, skip, so a folder with a job name is not deleted.
  if (S_ISDIR(st.st_mode)) return r;
  // From here each early return means invalid, unless the file vanished before it was opened.
  r.kind = ReadResult::Kind::invalid;
  // Links, FIFOs, sockets and devices are never opened.
  if (!S_ISREG(st.st_mode) || st.st_size > maxSize) return r;
  SmallFile file = readSmallFile(path, static_cast<size_t>(maxSize));
  if (file.error == ENOENT) r.kind = ReadResult::Kind::skip;
  // What was opened counts, should the path have changed since the lstat.
  if (file.opened) r.identity = identityOf(file.info);
  if (file.error != 0) return r;
  r.job = parse(file.bytes);
  if (r.job) r.kind = ReadResult::Kind::job;
  return r;
}

int makeInboxFolder(const fs::path& dir) {
  if (int err = makePrivateFolders(dir)) return err;
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as the inbox.
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return errno;
  }
  return 0;
}

fs::path write(const fs::path& inbox, const Job& job) {
  const std::string uuid = Uuid::random().text();
  fs::path target = inbox / (uuid + std::string(extension));
  ReplaceOptions how;
  // The temporary name does not end in the job extension, so isJobName refuses it and a pass
  // ignores the unfinished file.
  how.temporaryName = "." + uuid + ".tmp-XXXXXX";
  how.folderSync = FolderSync::bestEffort;
  if (int err = replaceFile(target, serialize(job), how)) throw TransferError::posix(err);
  return target;
}

}  // namespace zelto::JobFile
