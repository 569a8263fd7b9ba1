/*
 * Deletes a download's files within one directory. Each path is normalised, checked for
 * containment and then for links before anything is removed, and a refused or failed path does not
 * stop the rest.
 */
#include "manager/DownloadFiles.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/Log.hpp"
#include "manager/DownloadItem.hpp"
#include "platform/FileOps.hpp"
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;

bool passesThroughLink(const fs::path& path, const fs::path& dir) {
  fs::path p = path.lexically_normal();
  fs::path d = dir.lexically_normal();
  // A trailing slash adds an empty last component, which would make the count below one too high.
  if (!d.has_filename()) d = d.parent_path();
  fs::path walk = d;
  auto it = p.begin();
  // Skips by count without comparing names, so path must already lie under dir;
  // deleteDownloadFiles tests that first.
  for (auto di = d.begin(); di != d.end() && it != p.end(); ++di) ++it;
  std::vector<fs::path> rest(it, p.end());
  // Written as i + 1 because size() - 1 would wrap around when rest is empty.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    walk /= rest[i];
    struct stat st;
    if (::lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

bool deletesDestination(const DownloadItem& item, bool finished) {
  return finished || item.isTorrent();
}

std::optional<std::error_code> deleteDownloadFiles(const fs::path& dir, const fs::path& destination,
                                                   bool finished) {
  std::vector<std::pair<fs::path, bool>> doomed = {
      {fs::path(destination.string() + ".part"), false},
      {fs::path(destination.string() + ".zelto"), false},
  };
  if (finished) doomed.push_back({destination, true});
  // A file that cannot go does not keep the others.
  std::optional<std::error_code> firstFailure;
  for (const auto& [p, wholeTree] : doomed) {
    fs::path target = p.lexically_normal();
    if (!isStrictlyInside(target, dir) || passesThroughLink(target, dir)) {
      // A refused path where nothing exists is skipped without a warning.
      if (pathTaken(target)) {
        Log::warn([&] { return "not deleting " + target.string() + ": outside " + dir.string(); });
      }
      continue;
    }
    if (!pathTaken(target)) continue;
    std::error_code ec;
    if (wholeTree) {
      fs::remove_all(target, ec);
    } else {
      // Removes a single entry; a non-empty directory here is an error, not a tree to clear.
      fs::remove(target, ec);
    }
    if (ec && !firstFailure) firstFailure = ec;
  }
  return firstFailure;
}

}  // namespace zelto
