// Test seam: named steps in the life of a download's files. A test installs a handler to stop
// the process at a step (what a crash there leaves behind) or to fail a step that can fail.
// Without a handler a step costs one atomic load. The steps, in the order a download meets them:
//   "claim written"      the claim record is in place, the part file not yet created
//   "part created"       the part file exists, not yet locked
//   "temporary synced"   a replaced file's temporary is written and synced, not yet renamed
//                        (the claim's own, then each record save)
//   "transfer finished"  the record's ranges have given way to the claim of the whole file
//   "before move", "after move"  either side of the part file's move to its name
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
