/*
 * Holds one process-wide handler in an atomic pointer; reach() loads it once, so a concurrent
 * change cannot fall between the null check and the call.
 */
#include "platform/TestPoints.hpp"

#include <atomic>

namespace zelto::testpoint {

namespace {
std::atomic<Handler> installed{nullptr};
}

void setHandler(Handler handler) {
  installed.store(handler, std::memory_order_release);
}

int reach(std::string_view step, const std::filesystem::path& path) {
  Handler h = installed.load(std::memory_order_acquire);
  return h ? h(step, path) : 0;
}

}  // namespace zelto::testpoint
