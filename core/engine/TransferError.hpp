// The one exception type that leaves the core: a transfer error or a platform error.
#pragma once

#include <exception>
#include <string>
#include <variant>

#include "engine/Models.hpp"
#include "platform/Errors.hpp"

namespace zelto {

class TransferError : public std::exception {
 public:
  using Kind = std::variant<DownloadError, NetError, PosixError>;

  TransferError(DownloadError e) : kind_(std::move(e)) { cache(); }
  TransferError(NetError e) : kind_(std::move(e)) { cache(); }
  TransferError(PosixError e) : kind_(e) { cache(); }
  // What the platform threw, unchanged.
  TransferError(const PlatformError& e);
  static TransferError posix(int errnoValue) { return TransferError(PosixError{errnoValue}); }

  const Kind& kind() const { return kind_; }
  const DownloadError* downloadError() const { return std::get_if<DownloadError>(&kind_); }
  const NetError* netError() const { return std::get_if<NetError>(&kind_); }
  const PosixError* posixError() const { return std::get_if<PosixError>(&kind_); }
  bool isCancelled() const;

  // The user-visible text: the manager's error text, and what DownloadError::io wraps.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  void cache();
  Kind kind_;
  std::string description_;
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
