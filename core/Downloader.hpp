// One HTTP(S) download from the first probe to the finished file in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Models.hpp"
#include "Url.hpp"

namespace zelto {

class Downloader {
 public:
  // Longest name the naming may produce, so that name + ".zelto" fits a 255-byte file name.
  static constexpr size_t maxNameBytes = 255 - 6;

  // Where the download resolves `to` for these remote facts: a free name, or an earlier
  // attempt of this same download that may be resumed.
  static std::filesystem::path resolveDestination(const std::filesystem::path& to,
                                                  const RemoteInfo& info);
  // The first "stem (n).ext" beside `path` that no file, part file or running download holds.
  static std::filesystem::path uniqueURL(const std::filesystem::path& path);
  static std::optional<int64_t> fileSize(const std::filesystem::path& path);
};

}  // namespace zelto
