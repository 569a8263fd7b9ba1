// The one exception type that leaves the core: a transfer error or a platform error.
#pragma once

#include <exception>
#include <string>
#include <variant>

#include "engine/Models.hpp"

namespace zelto {

// A network error of the HTTP layer (curl).
struct NetError {
  int code = 0;  // CURLcode
  bool isTimeout = false;
  bool isCancelled = false;
  std::string text;
  bool operator==(const NetError&) const = default;
};

// A failed system call.
struct PosixError {
  int errnoValue = 0;
  bool operator==(const PosixError&) const = default;
};

class TransferError : public std::exception {
 public:
  using Kind = std::variant<DownloadError, NetError, PosixError>;

  TransferError(DownloadError e) : kind_(std::move(e)) { cache(); }
  TransferError(NetError e) : kind_(std::move(e)) { cache(); }
  TransferError(PosixError e) : kind_(e) { cache(); }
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

// The text of an errno value; thread-safe, unlike strerror.
std::string posixDescription(int errnoValue);

}  // namespace zelto
