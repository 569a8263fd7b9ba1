// The one exception type that leaves the core: a transfer error or a platform error.
#pragma once

#include <optional>

#include "engine/TransferTypes.hpp"
#include "platform/Errors.hpp"

namespace zelto {

class TransferError : public PlatformError {
 public:
  TransferError(DownloadError e)
      : PlatformError(e.errorDescription(), e.isCancelled()), downloadError_(std::move(e)) {}
  TransferError(NetError e) : PlatformError(std::move(e)) {}
  TransferError(PosixError e) : PlatformError(e) {}
  // What the platform threw, unchanged (a TransferError keeps its DownloadError).
  TransferError(const PlatformError& e);
  static TransferError posix(int errnoValue) { return TransferError(PosixError{errnoValue}); }

  const DownloadError* downloadError() const { return downloadError_ ? &*downloadError_ : nullptr; }

 private:
  std::optional<DownloadError> downloadError_;
};

// Runs a call into the platform; what the platform throws leaves as a TransferError.
template <class F>
decltype(auto) platformCall(F&& call) {
  try {
    return call();
  } catch (const PlatformError& e) {
    throw TransferError(e);
  }
}

}  // namespace zelto
