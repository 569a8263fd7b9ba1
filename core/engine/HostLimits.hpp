// Process-wide memory of how many parallel requests each server was last seen to serve, so
// that the next transfer to it starts there. Keyed by the lower-cased host, port excluded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelto::HostLimits {

std::optional<int64_t> get(const std::string& host);
void set(const std::string& host, int64_t cap);
void forget(const std::string& host);
void clearForTesting();

}  // namespace zelto::HostLimits
