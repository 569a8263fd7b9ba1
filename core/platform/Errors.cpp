/*
 * Gives a network error or an errno value its user-visible text.
 */
#include "platform/Errors.hpp"

#include <system_error>

namespace zelto {

std::string posixDescription(int errnoValue) {
  return std::system_category().message(errnoValue);
}

// The text and flag are copied before the body moves e away.
PlatformError::PlatformError(NetError e) : description_(e.text), cancelled_(e.isCancelled) {
  kind_ = std::move(e);
}

PlatformError::PlatformError(PosixError e)
    : kind_(e), description_(posixDescription(e.errnoValue)) {}

}  // namespace zelto
