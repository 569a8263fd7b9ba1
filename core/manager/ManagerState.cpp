/*
 * Converts the manager's state to and from one JSON object; nlohmann finds both functions by
 * argument type, which is how StateFile encodes and parses. Writing emits every key, with null for
 * an empty optional, while reading checks the two outer shapes before it touches the target.
 */
#include "manager/ManagerState.hpp"

#include <nlohmann/json.hpp>

namespace zelto {

using nlohmann::json;

void to_json(json& j, const ManagerState& v) {
  j = json::object();
  j["items"] = v.items;
  j["maxConcurrentDownloads"] = v.maxConcurrentDownloads;
  j["connectionsPerDownload"] = v.connectionsPerDownload;
  j["defaultDirectory"] = v.defaultDirectory.text();
  j["autoStart"] = v.autoStart;
  j["torrentUploadLimitKB"] =
      v.torrentUploadLimitKB ? json(*v.torrentUploadLimitKB) : json(nullptr);
  j["torrentSeedAfterComplete"] =
      v.torrentSeedAfterComplete ? json(*v.torrentSeedAfterComplete) : json(nullptr);
}

void from_json(const json& j, ManagerState& v) {
  using namespace json_read;
  if (!j.is_object()) throw json::other_error::create(501, "state is not an object", &j);
  const json& items = j.at("items");
  if (!items.is_array()) throw json::other_error::create(501, "not an array: items", &j);
  // v is filled in place, so a throw from here on leaves it half changed; get<ManagerState>()
  // hides that, because its new object is dropped.
  v.items.clear();
  v.items.reserve(items.size());
  for (const auto& r : items) v.items.push_back(r.get<DownloadRecord>());
  v.maxConcurrentDownloads = integer(j, "maxConcurrentDownloads");
  v.connectionsPerDownload = integer(j, "connectionsPerDownload");
  v.defaultDirectory = url(j, "defaultDirectory");
  v.autoStart = boolean(j, "autoStart");
  v.torrentUploadLimitKB = optionalInteger(j, "torrentUploadLimitKB");
  v.torrentSeedAfterComplete = optionalBoolean(j, "torrentSeedAfterComplete");
}

}  // namespace zelto
