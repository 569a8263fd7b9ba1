/*
 * Builds the application's own errors, each pairing a fixed code with its sentence. Equality
 * compares both, so two errors with one code but different texts differ.
 */
#include "services/AppTypes.hpp"

namespace zelto {

AppError AppError::dropUnreadable() {
  return {1, "The dropped content could not be read as a link or text."};
}

AppError AppError::sharedFiles() {
  return {2,
          "Another download uses these files. Remove that download from the list before deleting "
          "shared files."};
}

AppError AppError::stillStopping() {
  return {3,
          "Downloads are still stopping. Zelto stayed open to protect their resume data. Try "
          "quitting again when they are paused."};
}

}  // namespace zelto
