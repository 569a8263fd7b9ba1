// Job files: how companion programs (the browser host among them) hand downloads to the app by
// leaving one small JSON file per download in the inbox folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.hpp"

namespace zelto::JobFile {

inline constexpr std::string_view extension = ".zeltojob";  // case-sensitive
inline constexpr int64_t maxSize = 1 << 20;

struct Job {
  Url url;
  // Each present only when the member was a string; header values never hold CR, LF or NUL.
  std::optional<std::string> cookie, referrer, userAgent, directory, filename;
  bool operator==(const Job&) const = default;
};

// A job-file name: anything ending in ".zeltojob" besides the extension alone.
bool isJobName(std::string_view fileName);

// One JSON object whose "url" is a string that parses as a URL; other members must be strings
// to count, unknown members are ignored.
std::optional<Job> parse(std::string_view bytes);
std::string serialize(const Job& job);

// The folder a job's "directory" names: "~" or "~/..." expanded with home; it must then be
// absolute, hold no NUL and no ".." and, below home, no hidden component, and lie outside
// /proc; so must its real path (that of its longest existing part, links resolved). Anything
// else, or no value, gives fallback: a job must not choose ~/.config/autostart, by any
// spelling, or a path relative to the working folder.
std::filesystem::path resolveDirectory(const std::optional<std::string>& directory,
                                       const std::filesystem::path& home,
                                       const std::filesystem::path& fallback);

// What identifies one version of a file: a job file that could not be deleted is not read again.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Identity&) const = default;
};

struct ReadResult {
  enum class Kind {
    job,      // parsed
    invalid,  // not a regular file, too large, unreadable or not a job: to be deleted
    skip,     // a folder, or already gone: left alone
  };
  Kind kind = Kind::skip;
  std::optional<Job> job;
  std::optional<Identity> identity;  // of the entry as found (links not followed)
};

// The identity of the entry at path without following a link; none when it is gone.
std::optional<Identity> identify(const std::filesystem::path& path);

// Reads a job file without following links and without blocking (a FIFO never hangs); only a
// regular file of at most maxSize bytes is read.
ReadResult read(const std::filesystem::path& path);

// Creates the folder and any missing parents with mode 0700 and tightens an existing folder of
// ours to 0700; 0 or an errno.
int makeInboxFolder(const std::filesystem::path& dir);

// Writes one job as ".<uuid>.tmp-XXXXXX" (0600, fsynced), then renames it to
// "<uuid>.zeltojob", so a reader never sees half a job. Returns the job file's path; throws
// TransferError on failure.
std::filesystem::path write(const std::filesystem::path& inbox, const Job& job);

}  // namespace zelto::JobFile
