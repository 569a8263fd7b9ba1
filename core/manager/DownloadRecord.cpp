/*
 * Turns one download record into a JSON object and back. Writing leaves out the optional values
 * that are empty. Reading goes through small helpers that first fetch a member by key and then
 * check its type, and bad data surfaces as an nlohmann::json exception. The record is filled in
 * place, field by field, so a throw midway leaves it partly overwritten.
 */
#include "manager/DownloadRecord.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace zelto {

using nlohmann::json;

namespace json_read {

namespace {
[[noreturn]] void fail(const json& j, const std::string& what) {
  throw json::other_error::create(501, what, &j);
}
// The returned reference points into j, so j must outlive it. A member that is present but null
// passes here and is refused by the caller's type check.
const json& required(const json& j, const char* key) {
  if (!j.is_object()) fail(j, "not an object");
  auto it = j.find(key);
  if (it == j.end()) fail(j, std::string("missing key ") + key);
  return *it;
}
// Missing and null both give nullptr, so callers see one kind of absence. A value of the wrong
// type is still returned and fails in the as... check that follows.
const json* optional(const json& j, const char* key) {
  if (!j.is_object()) fail(j, "not an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
int64_t asInteger(const json& v, const char* key) {
  // The library's parser keeps non-negative integers as unsigned, so ordinary counts take this
  // branch. Without the range test 9223372036854775808 would turn negative in the cast.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail(v, std::string("integer out of range: ") + key);
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  // Negative integers get past this line. A value such as 3.0 does not, since the library holds it
  // as floating point; nothing is rounded.
  if (!v.is_number_integer()) fail(v, std::string("not an integer: ") + key);
  return v.get<int64_t>();
}
bool asBoolean(const json& v, const char* key) {
  if (!v.is_boolean()) fail(v, std::string("not a Boolean: ") + key);
  return v.get<bool>();
}
std::string asString(const json& v, const char* key) {
  if (!v.is_string()) fail(v, std::string("not a string: ") + key);
  return v.get<std::string>();
}
Url asUrl(const json& v, const char* key) {
  auto u = Url::parse(asString(v, key));
  if (!u) fail(v, std::string("not a URL: ") + key);
  return *u;
}
}  // namespace

int64_t integer(const json& j, const char* key) {
  return asInteger(required(j, key), key);
}
std::optional<int64_t> optionalInteger(const json& j, const char* key) {
  const json* v = optional(j, key);
  if (!v) return std::nullopt;
  return asInteger(*v, key);
}
double number(const json& j, const char* key) {
  const json& v = required(j, key);
  // Integers count as well as fractions, so a stored 12 reads as 12.0.
  if (!v.is_number()) fail(v, std::string("not a number: ") + key);
  return v.get<double>();
}
bool boolean(const json& j, const char* key) {
  return asBoolean(required(j, key), key);
}
std::optional<bool> optionalBoolean(const json& j, const char* key) {
  const json* v = optional(j, key);
  if (!v) return std::nullopt;
  return asBoolean(*v, key);
}
std::string string(const json& j, const char* key) {
  return asString(required(j, key), key);
}
std::optional<std::string> optionalString(const json& j, const char* key) {
  const json* v = optional(j, key);
  if (!v) return std::nullopt;
  return asString(*v, key);
}
Url url(const json& j, const char* key) {
  return asUrl(required(j, key), key);
}

}  // namespace json_read

void to_json(json& j, const DownloadRecord& v) {
  // Starting from a fresh object keeps members of j's earlier contents out of the result.
  j = json::object();
  j["id"] = v.id.text();
  j["url"] = v.url.text();
  json mirrors = json::array();
  for (const auto& m : v.mirrors) mirrors.push_back(m.text());
  j["mirrors"] = std::move(mirrors);
  j["directory"] = v.directory.text();
  j["connections"] = v.connections;
  j["filename"] = v.filename;
  if (v.destination) j["destination"] = v.destination->text();
  // Stored as a word, so the saved data does not depend on the enum's numeric values.
  j["status"] = std::string(rawValue(v.status));
  if (v.totalBytes) j["totalBytes"] = *v.totalBytes;
  j["receivedBytes"] = v.receivedBytes;
  j["averageBytesPerSecond"] = v.averageBytesPerSecond;
  if (v.errorMessage) j["errorMessage"] = *v.errorMessage;
  j["addedAt"] = v.addedAt.sinceReferenceDate;
  if (v.completedAt) j["completedAt"] = v.completedAt->sinceReferenceDate;
  if (v.expectedSHA256) j["expectedSHA256"] = *v.expectedSHA256;
  if (v.headers) j["headers"] = *v.headers;
}

void from_json(const json& j, DownloadRecord& v) {
  using namespace json_read;
  auto id = Uuid::parse(string(j, "id"));
  if (!id) throw json::other_error::create(501, "not a UUID: id", &j);
  v.id = *id;
  v.url = url(j, "url");
  // The key is required, though an empty array is fine. When it is missing, at() throws the
  // library's own exception, of the same base type as those thrown here.
  const json& mirrors = j.at("mirrors");
  if (!mirrors.is_array()) throw json::other_error::create(501, "not an array: mirrors", &j);
  // v may hold an earlier record, and push_back would add to its mirrors.
  v.mirrors.clear();
  for (const auto& m : mirrors) {
    if (!m.is_string()) throw json::other_error::create(501, "not a string: mirror", &j);
    auto u = Url::parse(m.get<std::string>());
    if (!u) throw json::other_error::create(501, "not a URL: mirror", &j);
    v.mirrors.push_back(*u);
  }
  v.directory = url(j, "directory");
  v.connections = integer(j, "connections");
  v.filename = string(j, "filename");
  // Cleared first, or a reused record would keep its old destination when the key is absent.
  v.destination.reset();
  if (auto d = optionalString(j, "destination")) {
    auto u = Url::parse(*d);
    if (!u) throw json::other_error::create(501, "not a URL: destination", &j);
    v.destination = *u;
  }
  auto status = downloadStatusFromRaw(string(j, "status"));
  if (!status) throw json::other_error::create(501, "unknown status", &j);
  v.status = *status;
  v.totalBytes = optionalInteger(j, "totalBytes");
  v.receivedBytes = integer(j, "receivedBytes");
  v.averageBytesPerSecond = number(j, "averageBytesPerSecond");
  v.errorMessage = optionalString(j, "errorMessage");
  v.addedAt = Date{number(j, "addedAt")};
  v.completedAt.reset();
  // Null is tested here because number() treats the key as required and would throw on it.
  if (auto it = j.find("completedAt"); it != j.end() && !it->is_null()) {
    v.completedAt = Date{number(j, "completedAt")};
  }
  v.expectedSHA256 = optionalString(j, "expectedSHA256");
  v.headers.reset();
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw json::other_error::create(501, "not an object: headers", &j);
    // Collected in a local map, so v.headers is set only after each value has proved to be a
    // string; one that is not fails the whole record.
    Headers h;
    for (auto& [name, value] : it->items()) {
      if (!value.is_string()) throw json::other_error::create(501, "not a string: header", &j);
      h[name] = value.get<std::string>();
    }
    v.headers = std::move(h);
  }
}

}  // namespace zelto
