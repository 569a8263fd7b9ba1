// Where each file of a torrent goes in the download folder. A torrent names its own files, so
// every component of every path is named as an HTTP download's file is (FileNaming::sanitize):
// no leading dots, no control or bidirectional characters, bounded lengths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/units.hpp>

namespace zelto::helper {

struct TorrentLayout {
  // The top-level name before any numbering; never empty.
  std::string top;
  // A single file, not a folder.
  bool isFile = false;
  // Per file of the torrent, its path below the top-level folder ("" for the single file);
  // none for pad files, which are never written. Distinct files never share a path.
  std::vector<std::optional<std::string>> below;

  // The file's path relative to the download folder when the top-level entry is `top`.
  std::string pathOf(lt::file_index_t file, const std::string& top) const;
};

TorrentLayout planLayout(const lt::file_storage& files);

// Renames the torrent's files to their places under `top`.
void applyLayout(lt::torrent_info& ti, const TorrentLayout& layout, const std::string& top);

// Files the helper never lets libtorrent create: links (whose targets would name paths that
// sanitizing changed) and empty files (which the helper makes itself). Pad files are left to
// libtorrent, which never writes them.
bool isLeftToTheHelper(const lt::file_storage& files, lt::file_index_t file);

}  // namespace zelto::helper
