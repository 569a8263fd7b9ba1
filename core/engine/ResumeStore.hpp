// The resume record beside a part file: which byte ranges of it are already on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/Models.hpp"

namespace zelto {

struct ResumeRecord {
  struct Seg {
    int64_t start = 0;
    int64_t end = 0;      // inclusive
    int64_t current = 0;  // next byte to fetch; end + 1 when the range is complete
    bool operator==(const Seg&) const = default;
  };

  int64_t version = 2;
  std::string url;  // as passed to the downloader, not the redirected one
  int64_t totalSize = 0;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  std::vector<Seg> segments;

  bool operator==(const ResumeRecord&) const = default;
};

namespace ResumeStore {

// The record stored at path; none when it is missing, unreadable or malformed. The file is
// untrusted: mistyped, fractional, negative or out-of-range numbers give none, never a throw.
std::optional<ResumeRecord> load(const std::filesystem::path& path);

// Whether the record may be used for a transfer that a fresh probe described as info, with the
// part file at partPath (a regular file of exactly the total size).
bool validate(const ResumeRecord& record, const RemoteInfo& info,
              const std::filesystem::path& partPath);

// Whether the ranges tile 0 ... total-1 exactly, each with start <= current <= end + 1.
bool isValidPartition(const std::vector<ResumeRecord::Seg>& segments, int64_t total);

// Replaces the record at path atomically (a reader sees the old or the new one); every failure
// is swallowed and leaves an earlier record in place.
void save(const ResumeRecord& record, const std::filesystem::path& path);

// Deletes the file; a missing file or any failure is ignored.
void remove(const std::filesystem::path& path);

}  // namespace ResumeStore
}  // namespace zelto
