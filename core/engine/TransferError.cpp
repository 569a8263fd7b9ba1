/*
 * Widens a caught platform error while keeping the DownloadError a TransferError carries.
 */
#include "engine/TransferError.hpp"

namespace zelto {

TransferError::TransferError(const PlatformError& e) : PlatformError(e) {
  if (auto* t = dynamic_cast<const TransferError*>(&e)) downloadError_ = t->downloadError_;
}

}  // namespace zelto
