// The saved form of one download, as it stands in the state file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/Date.hpp"
#include "base/Url.hpp"
#include "base/Uuid.hpp"
#include "manager/DownloadStatus.hpp"

namespace zelto {

using Headers = std::map<std::string, std::string>;

struct DownloadRecord {
  Uuid id;
  Url url;
  std::vector<Url> mirrors;
  Url directory;  // file URL of the folder
  int64_t connections = 0;
  std::string filename;
  std::optional<Url> destination;
  DownloadStatus status = DownloadStatus::queued;
  std::optional<int64_t> totalBytes;
  int64_t receivedBytes = 0;
  double averageBytesPerSecond = 0;
  std::optional<std::string> errorMessage;
  Date addedAt;
  std::optional<Date> completedAt;
  std::optional<std::string> expectedSHA256;
  std::optional<Headers> headers;

  bool operator==(const DownloadRecord&) const = default;
};

// Strict reading: a missing required key, a wrong type (a fraction where an integer belongs,
// a number out of range), an unknown status or a text that is no URL or UUID throws
// nlohmann::json::exception. Null counts as absent for optional keys; unknown keys are ignored.
void to_json(nlohmann::json& j, const DownloadRecord& v);
void from_json(const nlohmann::json& j, DownloadRecord& v);

// Strict field readers shared with the state's other members.
namespace json_read {
int64_t integer(const nlohmann::json& j, const char* key);
std::optional<int64_t> optionalInteger(const nlohmann::json& j, const char* key);
double number(const nlohmann::json& j, const char* key);
bool boolean(const nlohmann::json& j, const char* key);
std::optional<bool> optionalBoolean(const nlohmann::json& j, const char* key);
std::string string(const nlohmann::json& j, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& j, const char* key);
Url url(const nlohmann::json& j, const char* key);
}  // namespace json_read

}  // namespace zelto
