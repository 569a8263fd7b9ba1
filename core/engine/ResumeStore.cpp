#include "engine/ResumeStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/Validators.hpp"
#include "platform/FileOps.hpp"

namespace zelto::ResumeStore {

namespace {

using nlohmann::json;

// A record holds one entry per segment; anything this large was not written by us.
constexpr size_t maxRecordBytes = 16 << 20;

// A short fixed temporary name: the record's own name may already be 255 bytes long.
constexpr const char* temporaryPrefix = ".zelto-";

// Gives no value for a missing key, a fraction such as 1.5 or a number beyond the signed range.
std::optional<int64_t> integer(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative numbers as unsigned 64-bit; one above INT64_MAX would turn into
  // a wrong signed value on conversion.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return it->get<int64_t>();
}

std::optional<int64_t> nonNegative(const json& obj, const char* key) {
  auto v = integer(obj, key);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// Returns false only for a value of the wrong type. A missing or null key is fine and leaves out
// untouched.
bool optionalString(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<ResumeRecord> decode(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ResumeRecord r;
  auto version = integer(j, "version");
  auto total = nonNegative(j, "totalSize");
  auto url = j.find("url");
  auto segs = j.find("segments");
  // Without "segments" it is a claim record, whose size may be unknown.
  const bool claim = segs == j.end();
  if (claim && j.find("totalSize") == j.end()) total = -1;
  if (!version || !total || url == j.end() || !url->is_string() || (!claim && !segs->is_array())) {
    return std::nullopt;
  }
  r.version = *version;
  r.totalSize = *total;
  r.url = url->get<std::string>();
  if (!optionalString(j, "etag", r.etag) || !optionalString(j, "lastModified", r.lastModified)) {
    return std::nullopt;
  }
  if (claim) return r;
  r.segments.reserve(segs->size());
  for (const json& s : *segs) {
    if (!s.is_object()) return std::nullopt;
    auto start = nonNegative(s, "start");
    auto end = nonNegative(s, "end");
    auto current = nonNegative(s, "current");
    // No range can end at the last representable offset: its end + 1 would overflow.
    if (!start || !end || !current || *end == std::numeric_limits<int64_t>::max()) {
      return std::nullopt;
    }
    r.segments.push_back({*start, *end, *current});
  }
  return r;
}

json encode(const ResumeRecord& r) {
  json segs = json::array();
  for (const auto& s : r.segments) {
    segs.push_back({{"start", s.start}, {"end", s.end}, {"current", s.current}});
  }
  json j = {{"version", r.version}, {"url", r.url}};
  if (!r.isClaim() || r.totalSize >= 0) j["totalSize"] = r.totalSize;
  if (r.etag) j["etag"] = *r.etag;
  if (r.lastModified) j["lastModified"] = *r.lastModified;
  if (!r.isClaim()) j["segments"] = std::move(segs);
  return j;
}

}  // namespace

std::optional<ResumeRecord> load(const std::filesystem::path& path) {
  SmallFile file = readSmallFile(path, maxRecordBytes, Links::refuse);
  if (file.error != 0) return std::nullopt;
  try {
    json j = json::parse(file.bytes, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return decode(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Walks the ranges by start and requires each to begin where the last one ended. For a total of
// 100, the ranges 0-49 and 50-99 move expected from 0 to 50 to 100 and pass; 0-49 and 60-99 fail
// because 60 is not 50. Overlaps and duplicates fail the same way.
bool isValidPartition(const std::vector<ResumeRecord::Seg>& segments, int64_t total) {
  if (total < 1 || segments.empty()) return false;
  std::vector<ResumeRecord::Seg> sorted = segments;
  // The stored order may be anything, so a sorted copy is checked and the caller's list stays as
  // it is.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  int64_t expected = 0;
  for (const auto& s : sorted) {
    // end < total <= INT64_MAX keeps every end + 1 below from overflowing.
    if (s.start != expected || s.end < s.start || s.end >= total) return false;
    // current may equal end + 1, which marks a complete range: for 0-49, the value 50 passes and
    // 51 does not.
    if (s.current < s.start || s.current > s.end + 1) return false;
    expected = s.end + 1;
  }
  // Catches a list that stops short of the end of the file.
  return expected == total;
}

ResumeFit validate(const ResumeRecord& record, const RemoteInfo& info,
                   const std::filesystem::path& partPath) {
  if (!info.acceptsRanges || !info.totalSize) return ResumeFit::unusable;
  if (record.totalSize != *info.totalSize) return ResumeFit::unusable;
  if (record.url != info.originalURL.text() && record.url != info.finalURL.text()) {
    return ResumeFit::unusable;
  }
  // lstat: a link at the part path is not our part file (the resume open would refuse it).
  struct stat st;
  if (::lstat(partPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ResumeFit::unusable;
  if (static_cast<int64_t>(st.st_size) != record.totalSize) return ResumeFit::unusable;
  if (!isValidPartition(record.segments, record.totalSize)) return ResumeFit::unusable;
  const Agreement a = compare({record.etag, record.lastModified}, {info.etag, info.lastModified});
  return a == Agreement::same ? ResumeFit::resume : ResumeFit::askTheBytes;
}

namespace {

int store(const ResumeRecord& record, const std::filesystem::path& path, ReplaceOptions how,
          struct stat* written) {
  std::string text;
  try {
    text = encode(record).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return EINVAL;
  }
  how.temporaryName = std::string(temporaryPrefix) + "XXXXXX";
  return replaceFile(path, text, how, written);
}

}  // namespace

void save(const ResumeRecord& record, const std::filesystem::path& path) {
  ReplaceOptions how;
  // Saved every second; a lost rename only resumes from the record before.
  how.folderSync = FolderSync::skip;
  store(record, path, how, nullptr);
}

int writeClaim(const ResumeRecord& claim, const std::filesystem::path& path, bool replace,
               struct stat* written) {
  ReplaceOptions how;
  // A power cut must not keep the part file and lose what names it.
  how.folderSync = FolderSync::bestEffort;
  how.replace = replace;
  return store(claim, path, how, written);
}

void removeAbandonedTemporaries(const std::filesystem::path& dir) {
  // A record begins with "{"; one killed before its first byte is empty.
  ::zelto::removeAbandonedTemporaries(
      dir.empty() ? std::filesystem::path(".") : dir, temporaryPrefix,
      [](std::string_view head) { return head.empty() || head.front() == '{'; });
}

ResumeRecord claim(std::string url, std::optional<int64_t> totalSize,
                   std::optional<std::string> etag, std::optional<std::string> lastModified) {
  ResumeRecord r;
  r.url = std::move(url);
  r.totalSize = totalSize.value_or(-1);
  r.etag = std::move(etag);
  r.lastModified = std::move(lastModified);
  return r;
}

void remove(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

}  // namespace zelto::ResumeStore
