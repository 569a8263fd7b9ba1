// The small values of the app model: sheet requests and the application's own errors.
#pragma once

#include <set>
#include <string>

#include "base/Uuid.hpp"

namespace zelto {

// Opens the add-links sheet with a text; a new id is a new sheet, even with the same text.
struct LinkGrabberRequest {
  Uuid id;
  std::string text;
  bool operator==(const LinkGrabberRequest& o) const { return id == o.id; }
};

// Opens the removal confirmation.
struct RemovalRequest {
  Uuid id;
  std::set<Uuid> ids;
  bool deleteFiles = false;
  bool operator==(const RemovalRequest& o) const { return id == o.id; }
};

// An error of the application's own making: domain "Zelto", a small code, a sentence for the user.
struct AppError {
  static constexpr const char* domain = "Zelto";
  int code = 0;
  std::string message;

  static AppError dropUnreadable();  // 1
  static AppError sharedFiles();     // 2
  static AppError stillStopping();   // 3
  bool operator==(const AppError&) const = default;
};

}  // namespace zelto
