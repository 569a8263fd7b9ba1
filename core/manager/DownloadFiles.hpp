// The one checked deletion of a download's files, shared by the manager and the app's removal.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace zelto {

// True when a component between dir and path (path itself excluded) is a symbolic link, so
// that a deletion would act on whatever the link points at.
bool passesThroughLink(const std::filesystem::path& path, const std::filesystem::path& dir);

class DownloadItem;

// Whether deleting a download's files takes its destination as well: when it has `finished`,
// and for a torrent at any stage, whose partial data lives under its recorded name instead of
// in a ".part" file.
bool deletesDestination(const DownloadItem& item, bool finished);

// Deletes the part file and resume record of `destination`, and the finished file (or folder)
// itself when asked; only what lies strictly inside `dir` and never through a link. Links
// themselves are removed, never followed. A path refused stays, with a warn line. Every path is
// tried; returns the first failure.
std::optional<std::error_code> deleteDownloadFiles(const std::filesystem::path& dir,
                                                   const std::filesystem::path& destination,
                                                   bool finished);

}  // namespace zelto
