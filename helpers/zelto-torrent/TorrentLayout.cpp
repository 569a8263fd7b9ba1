/*
 * Plans a place for each of a torrent's files under one top name, then renames them in libtorrent
 * to match. planLayout sanitizes the path components and stores, by file index, the path below the
 * top. The top is kept apart so that pathOf can join the same plan to another name. applyLayout
 * needs a layout planned from the same file list, because it looks entries up by index.
 */
#include "TorrentLayout.hpp"

#include <map>
#include <set>

#include "base/NumberedName.hpp"
#include "engine/FileNaming.hpp"

namespace zelto::helper {

namespace {

// Empty parts are dropped: "a//b/" gives "a" and "b".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Names that sanitizing made equal ("a" and ".a") must not become one file: the later one is
// numbered like any taken name.
std::string unusedPath(const std::string& parent, const std::string& name, bool isFile,
                       const std::set<std::string>& used) {
  auto join = [&](const std::string& n) { return parent.empty() ? n : parent + "/" + n; };
  std::string path = join(name);
  // Each try numbers the original name, so numbers do not pile up. Files and folders share the
  // used set, so neither can take the other's path.
  for (int n = 1; used.count(path); ++n) {
    path = join(names::numberedName(name, n, FileNaming::maxNameBytes, isFile));
  }
  return path;
}

}  // namespace

std::string TorrentLayout::pathOf(lt::file_index_t file, const std::string& topName) const {
  const auto& rest = below[static_cast<size_t>(static_cast<int>(file))];
  // An empty entry means the file is the top itself; one without an entry gives the same answer,
  // so callers who must tell them apart check below first.
  if (!rest || rest->empty()) return topName;
  return topName + "/" + *rest;
}

TorrentLayout planLayout(const lt::file_storage& files) {
  TorrentLayout layout;
  layout.below.resize(static_cast<size_t>(files.num_files()));
  // A folder may hold a single file; only a single-file torrent's path is one component.
  layout.isFile =
      files.num_files() == 1 && files.file_path(lt::file_index_t{0}).find('/') == std::string::npos;
  std::set<std::string> used;
  std::map<std::string, std::string> folders;  // original path below the top -> its place
  for (lt::file_index_t i : files.file_range()) {
    std::vector<std::string> parts = components(files.file_path(i));
    if (layout.top.empty() && !parts.empty() && !files.pad_file_at(i)) {
      layout.top = FileNaming::sanitize(parts.front());
    }
    // A pad file keeps no entry, which is how applyLayout knows to leave its path alone.
    if (files.pad_file_at(i)) continue;
    if (layout.isFile || parts.size() < 2) {
      layout.below[static_cast<size_t>(static_cast<int>(i))] = "";
      continue;
    }
    std::string original, placed;
    for (size_t c = 1; c < parts.size(); ++c) {
      const bool last = c + 1 == parts.size();
      original += (original.empty() ? "" : "/") + parts[c];
      if (!last) {
        // Folders are looked up by original path, since sanitized ones can coincide. If ".a" and
        // "a" both sanitize to "a", then "T/.a/x" goes to "a/x", "T/a/y" to "a (1)/y", and a later
        // "T/.a/z" joins the first as "a/z".
        if (auto known = folders.find(original); known != folders.end()) {
          placed = known->second;
          continue;
        }
      }
      placed = unusedPath(placed, FileNaming::sanitize(parts[c]), last, used);
      used.insert(placed);
      // Only folders are remembered; a second file with the same path gets a number instead of
      // sharing a place.
      if (!last) folders[original] = placed;
    }
    layout.below[static_cast<size_t>(static_cast<int>(i))] = placed;
  }
  // Reached when no file gave a top name, for instance when all are pad files.
  if (layout.top.empty()) layout.top = FileNaming::sanitize("");
  return layout;
}

void applyLayout(lt::torrent_info& ti, const TorrentLayout& layout, const std::string& top) {
  const lt::file_storage& files = ti.files();
  for (lt::file_index_t i : files.file_range()) {
    if (!layout.below[static_cast<size_t>(static_cast<int>(i))]) continue;
    std::string path = layout.pathOf(i, top);
    if (path != files.file_path(i)) ti.rename_file(i, path);
  }
}

bool isLeftToTheHelper(const lt::file_storage& files, lt::file_index_t file) {
  // Pad files are ruled out first, so an empty one still gives false.
  if (files.pad_file_at(file)) return false;
  return (files.file_flags(file) & lt::file_storage::flag_symlink) || files.file_size(file) == 0;
}

}  // namespace zelto::helper
