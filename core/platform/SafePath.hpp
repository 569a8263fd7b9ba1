// The one checked join for names from outside (servers, helpers, job files), and the check
// every deletion makes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelto {

// dir / name, or none when name is "", ".", "..", holds "/" or NUL, or is absolute.
std::optional<std::filesystem::path> appendComponent(const std::filesystem::path& dir,
                                                     std::string_view name);

// True only when path lies below dir (lexically normalised), not equal to it, not above it.
bool isStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace zelto
