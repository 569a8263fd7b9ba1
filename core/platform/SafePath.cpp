/*
 * Joins a single name to a folder and tests whether one path lies below another. Both work on the
 * text of the paths alone and never look at the disk, so symlinks are not resolved.
 */
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;

std::optional<fs::path> appendComponent(const fs::path& dir, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return dir / fs::path(std::string(name));
}

bool isStrictlyInside(const fs::path& path, const fs::path& dir) {
  if (path.empty() || dir.empty()) return false;
  fs::path p = path.lexically_normal();
  fs::path d = dir.lexically_normal();
  // "a/b/" and "a/b" name the same folder.
  if (!d.has_filename()) d = d.parent_path();
  if (!p.has_filename()) p = p.parent_path();
  if (p.is_absolute() != d.is_absolute()) return false;
  // Whole components are compared, so "/a/bc" is not inside "/a/b".
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) return false;
  }
  if (pi == p.end()) return false;  // equal
  for (; pi != p.end(); ++pi) {
    // Normalised relative paths keep leading "..": "../../x" matches the dir ".." and then climbs
    // above it.
    if (*pi == "..") return false;
  }
  return true;
}

}  // namespace zelto
