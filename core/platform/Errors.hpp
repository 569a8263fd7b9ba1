// The platform's errors: a network error of the HTTP layer, a failed system call, and the
// exception that carries either one up to the engine (whose TransferError extends it).
#pragma once

#include <exception>
#include <string>
#include <variant>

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

// The text of an errno value; thread-safe, unlike strerror.
std::string posixDescription(int errnoValue);

class PlatformError : public std::exception {
 public:
  PlatformError(NetError e);
  PlatformError(PosixError e);
  static PlatformError posix(int errnoValue) { return PlatformError(PosixError{errnoValue}); }

  const NetError* netError() const { return std::get_if<NetError>(&kind_); }
  const PosixError* posixError() const { return std::get_if<PosixError>(&kind_); }
  bool isCancelled() const { return cancelled_; }

  // The user-visible text: the manager's error text, and what DownloadError::io wraps.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 protected:
  // An error of a layer above, which is neither of the two.
  PlatformError(std::string description, bool cancelled)
      : description_(std::move(description)), cancelled_(cancelled) {}

 private:
  std::variant<std::monostate, NetError, PosixError> kind_;
  std::string description_;
  bool cancelled_ = false;
};

}  // namespace zelto
