#include "engine/TransferError.hpp"

namespace zelto {

TransferError::TransferError(const PlatformError& e)
    : kind_(std::visit([](const auto& k) -> Kind { return k; }, e.kind())),
      description_(e.description()) {}

bool TransferError::isCancelled() const {
  if (auto* d = downloadError()) return d->isCancelled();
  if (auto* n = netError()) return n->isCancelled;
  return false;
}

void TransferError::cache() {
  struct Visitor {
    std::string operator()(const DownloadError& e) const { return e.errorDescription(); }
    std::string operator()(const NetError& e) const { return e.text; }
    std::string operator()(const PosixError& e) const { return posixDescription(e.errnoValue); }
  };
  description_ = std::visit(Visitor{}, kind_);
}

}  // namespace zelto
