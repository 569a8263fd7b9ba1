#include "platform/Errors.hpp"

#include <system_error>

namespace zelto {

std::string posixDescription(int errnoValue) {
  return std::system_category().message(errnoValue);
}

PlatformError::PlatformError(NetError e) : kind_(std::move(e)) {
  description_ = std::get<NetError>(kind_).text;
}

PlatformError::PlatformError(PosixError e) : kind_(e), description_(posixDescription(e.errnoValue)) {}

bool PlatformError::isCancelled() const {
  auto* n = netError();
  return n && n->isCancelled;
}

}  // namespace zelto
