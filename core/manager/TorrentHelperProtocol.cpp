/*
 * Translates between the bridge and the helper process in both directions: options become
 * arguments and environment variables, and output bytes become reports. TorrentLineReader cuts the
 * byte stream into lines of bounded length, and TorrentReportParser reads a line as JSON and keeps
 * the name and byte counts between lines. Numbers pass through the clamping helpers here, so odd
 * output yields bounded values instead of errors.
 */
#include "manager/TorrentHelperProtocol.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "manager/TorrentLimits.hpp"
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A float far out of range must not reach an integer cast (undefined behaviour).
std::optional<int64_t> saturatedInt(const json& v) {
  // Unsigned values come first because the library also counts them as integers;
  // 9223372036854775808 would not fit and becomes the int64_t maximum.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, the first value that no longer fits, so >= is
    // needed to keep it from the cast.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// A missing or non-numeric field counts as 0. With the int32_t maximum as max, 5000000000 becomes
// 2147483647 and -3 becomes 0.
int64_t count(const json& obj, const char* key, int64_t max = std::numeric_limits<int64_t>::max()) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  int64_t v = saturatedInt(*it).value_or(0);
  return v < 0 ? 0 : (v > max ? max : v);
}

double rate(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  return std::isfinite(d) && d > 0 ? d : 0;
}

}  // namespace

std::vector<std::string> torrentHelperArguments(const TorrentOptions& options,
                                                const fs::path& directory,
                                                const std::string& source) {
  // The upload limit is passed even when it is 0, while a download limit below 1 is left out.
  // Limits 50 and 0 with seeding give -o, the folder, -upload-limit, 50, -seed and then the
  // source, which comes last.
  std::vector<std::string> args = {"-o", directory.string(), "-upload-limit",
                                   std::to_string(options.uploadLimitKB)};
  if (options.downloadLimitKB >= 1) {
    args.push_back("-download-limit");
    args.push_back(std::to_string(options.downloadLimitKB));
  }
  if (options.seedAfterComplete) args.push_back("-seed");
  args.push_back(source);
  return args;
}

std::vector<std::pair<std::string, std::optional<std::string>>> torrentHelperEnvironment(
    pid_t parentPid, const std::optional<std::string>& continuedName, const fs::path& resumeFile) {
  return {
      {torrentEnv::parentPid, std::to_string(parentPid)},
      {torrentEnv::name, continuedName},
      {torrentEnv::resumeFile,
       resumeFile.empty() ? std::nullopt : std::optional(resumeFile.string())},
  };
}

void TorrentLineReader::feed(std::string_view bytes,
                             const std::function<void(std::string_view)>& onLine) {
  buffer_.append(bytes);
  size_t from = 0;
  for (size_t lf; (lf = buffer_.find('\n', from)) != std::string::npos; from = lf + 1) {
    // The LF that ends an overlong line also ends the discarding, so the next line is read
    // normally. A line of exactly maxLineLength bytes is still delivered.
    if (discarding_ || lf - from > maxLineLength) {
      discarding_ = false;
      continue;
    }
    // The view points into buffer_ and is valid only during the call. With "ab" held back, feeding
    // "c\nde" delivers "abc" and keeps "de".
    onLine(std::string_view(buffer_).substr(from, lf - from));
  }
  buffer_.erase(0, from);
  // Bounds the memory held for a line without an end. Its beginning is lost here, so the rest must
  // be dropped up to the next LF.
  if (buffer_.size() > maxLineLength) {
    buffer_.clear();
    discarding_ = true;
  }
}

TorrentReportParser::TorrentReportParser(fs::path directory, std::string name)
    : directory_(std::move(directory)), name_(std::move(name)) {}

std::optional<TorrentReport> TorrentReportParser::parse(std::string_view line) {
  // The false argument makes bad JSON come back as a discarded value instead of an exception.
  json obj = json::parse(line, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  TorrentReport report;
  auto typeIt = obj.find("type");
  std::string type = typeIt != obj.end() && typeIt->is_string() ? typeIt->get<std::string>() : "";
  if (type == "error") {
    auto e = obj.find("error");
    report.type = TorrentReport::Type::failed;
    report.error = e != obj.end() && e->is_string() ? e->get<std::string>() : "torrent failed";
    return report;
  }
  // A missing or unknown type keeps the default and is read as progress.
  if (type == "done") report.type = TorrentReport::Type::done;
  if (auto n = obj.find("name"); n != obj.end() && n->is_string()) {
    auto s = n->get<std::string>();
    // A name rejected as a component leaves the previous one in place, so a reported name cannot
    // lead out of the folder.
    if (appendComponent(directory_, s)) name_ = s;
  }
  if (auto t = obj.find("total"); t != obj.end()) {
    // A value that is no number keeps the earlier total, while a negative one sets it to 0.
    if (auto v = saturatedInt(*t)) total_ = *v < 0 ? 0 : *v;
  }
  if (auto c = obj.find("completed"); c != obj.end()) {
    if (auto v = saturatedInt(*c)) completed_ = *v < 0 ? 0 : *v;
  }
  const int64_t peers = count(obj, "peers", std::numeric_limits<int32_t>::max());
  // True once per parser: totals of 0, 1000 and 1000 on three lines set starts on the second only.
  if (!started_ && total_ >= 1) {
    started_ = true;
    report.starts = true;
  }
  DownloadProgress& p = report.progress;
  // While the total is unknown the field keeps its default, so a 0 is not passed on as a size.
  if (total_ >= 1) p.totalBytes = total_;
  p.receivedBytes = completed_;
  p.bytesPerSecond = rate(obj, "rate");
  p.activeConnections = peers;
  p.connectionLimit = peers;
  p.peers = peers;
  p.seeds = count(obj, "seeds", std::numeric_limits<int32_t>::max());
  p.uploadBytesPerSecond = rate(obj, "upload");
  p.uploadedBytes = count(obj, "uploaded");
  return report;
}

}  // namespace zelto
