// Name checks and the final move: both must see what lstat sees, so a dangling link is a
// taken name and a finished file never lands on top of an existing one.
#pragma once

#include <filesystem>

namespace zelto {

// True when anything occupies the path, a dangling symbolic link included. A path that cannot
// be inspected (permission) also counts as taken.
bool pathTaken(const std::filesystem::path& path);

// Moves `from` to `to` only when nothing is at `to`; returns 0 or an errno value (EEXIST when
// the name is taken). Both paths lie in the same folder.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zelto
