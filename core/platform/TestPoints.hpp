// Test seam: named steps in the life of a download's files. A test installs a handler to stop
// the process at a step (what a crash there leaves behind) or to fail a step that can fail.
// Without a handler a step costs one atomic load.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelto::testpoint {

// The step's name and the file it concerns; a nonzero result is an errno value for the steps
// that can fail ("temporary synced"), ignored by the others.
using Handler = int (*)(std::string_view step, const std::filesystem::path& path);

void setHandler(Handler handler);  // nullptr: none
int reach(std::string_view step, const std::filesystem::path& path);

}  // namespace zelto::testpoint
