// The resume record beside a part file: which byte ranges of it are already on disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/TransferTypes.hpp"

namespace zelto {

struct ResumeRecord {
  struct Seg {
    int64_t start = 0;
    int64_t end = 0;      // inclusive
    int64_t current = 0;  // next byte to fetch; end + 1 when the range is complete
    bool operator==(const Seg&) const = default;
  };

  int64_t version = 2;
  std::string url;        // as passed to the downloader, not the redirected one
  int64_t totalSize = 0;  // -1 in a claim record of a file of unknown size
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  // Empty: a claim record. It marks the part file as this download's from the moment it is
  // created (a single stream's too, which never saves ranges) and vouches for no byte of it.
  // It is stored without "segments", which readers that require them take for no record.
  std::vector<Seg> segments;

  bool operator==(const ResumeRecord&) const = default;
  bool isClaim() const { return segments.empty(); }
};

enum class ResumeFit {
  unusable,     // another URL or size, no ranges, no part file of the size, a bad tiling
  resume,       // and the validators say it is the same file
  askTheBytes,  // validators that differ, or none to compare: only the bytes can tell
};

namespace ResumeStore {

// The record stored at path; none when it is missing, unreadable, malformed or anything but a
// regular file (a FIFO never blocks it, a link is not followed). The file is untrusted:
// mistyped, fractional, negative or out-of-range numbers give none, never a throw.
std::optional<ResumeRecord> load(const std::filesystem::path& path);

// Whether the record may be used for a transfer that a fresh probe described as info, with the
// part file at partPath (a regular file of exactly the total size).
ResumeFit validate(const ResumeRecord& record, const RemoteInfo& info,
                   const std::filesystem::path& partPath);

// Whether the ranges tile 0 ... total-1 exactly, each with start <= current <= end + 1.
bool isValidPartition(const std::vector<ResumeRecord::Seg>& segments, int64_t total);

// Replaces the record at path atomically (a reader sees the old or the new one); every failure
// is swallowed and leaves an earlier record in place.
void save(const ResumeRecord& record, const std::filesystem::path& path);

// The claim record of a part file that holds nothing resumable yet.
ResumeRecord claim(std::string url, std::optional<int64_t> totalSize,
                   std::optional<std::string> etag, std::optional<std::string> lastModified);

// Writes a claim before the part file it names is created or started over, so that no instant
// shows the part file without it; durable, the folder synced too. 0; EEXIST with nothing
// written when `replace` is off and the name is taken; else the errno of the failure.
// `written`, when given, receives the record's fstat.
int writeClaim(const ResumeRecord& claim, const std::filesystem::path& path, bool replace,
               struct stat* written = nullptr);

// Deletes the temporaries that saves killed half-way left in dir.
void removeAbandonedTemporaries(const std::filesystem::path& dir);

// Deletes the file; a missing file or any failure is ignored.
void remove(const std::filesystem::path& path);

}  // namespace ResumeStore
}  // namespace zelto
