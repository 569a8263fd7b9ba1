/*
 * Keeps a process-wide map from host to request cap behind one mutex, which every access takes, so
 * threads may share it. Reads and writes pass the host through the same lower-casing, and an empty
 * host is neither stored nor found.
 */
#include "engine/HostLimits.hpp"

#include <map>
#include <mutex>

#include "base/Ascii.hpp"

namespace zelto::HostLimits {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, int64_t> limits;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Table& table() {
  static Table t;
  return t;
}

std::string key(const std::string& host) {
  return ascii::lower(host);
}

}  // namespace

std::optional<int64_t> get(const std::string& host) {
  if (host.empty()) return std::nullopt;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.limits.find(key(host));
  if (it == t.limits.end()) return std::nullopt;
  return it->second;
}

void set(const std::string& host, int64_t cap) {
  if (host.empty()) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.limits[key(host)] = cap;
}

void forget(const std::string& host) {
  if (host.empty()) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.limits.erase(key(host));
}

void clearForTesting() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.limits.clear();
}

}  // namespace zelto::HostLimits
