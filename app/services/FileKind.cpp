/*
 * Sorts a file name into a kind by its extension and maps kinds to and from their titles.
 * fromFilename isolates the lower-cased extension and looks it up in a fixed table; a name without
 * an extension, or with an unlisted one, becomes other. Both title functions rest on one array, so
 * fromRawValue accepts just what rawValue produces.
 */
#include "services/FileKind.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace zelto::FileKinds {

namespace {

struct Group {
  FileKind kind;
  std::initializer_list<std::string_view> extensions;
};

// Entries must be lower case and without the dot, since they are compared with a lower-cased
// extension. None appears in two groups, so the order does not affect the result.
const Group groups[] = {
    {FileKind::video,
     {"mp4", "m4v", "mov", "mkv", "avi", "webm", "mpeg", "mpg", "wmv", "flv", "ts"}},
    {FileKind::audio, {"mp3", "m4a", "aac", "wav", "flac", "aiff", "aif", "ogg", "opus", "alac"}},
    {FileKind::archives, {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "tgz", "zst"}},
    {FileKind::documents,
     {"pdf", "txt", "rtf", "md", "doc", "docx", "pages", "xls", "xlsx", "numbers", "csv", "ppt",
      "pptx", "key", "epub", "json", "xml"}},
    {FileKind::applications, {"dmg", "iso", "pkg", "app", "img", "sparseimage", "sparsebundle"}},
    {FileKind::images,
     {"png", "jpg", "jpeg", "gif", "heic", "heif", "webp", "avif", "tif", "tiff", "bmp", "svg",
      "raw", "psd"}},
};

// The text after the last "." of the last component, as the platform's path functions take
// it: none for a name that is only a dot-prefixed word (".profile") or ends in ".".
std::string extensionOf(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" gives "gz", and "/x/Film.MKV/" gives "mkv".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  // The unsigned char matters: std::tolower is undefined for the negative values a plain char can
  // hold in UTF-8 text.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::string_view rawValue(FileKind kind) {
  // In declaration order.
  static constexpr std::string_view titles[] = {
      "Video",  "Audio",    "Archives", "Documents", "Disk Images and Apps",
      "Images", "Torrents", "Other"};
  // Checks the count only; the order must still match the enum, whose value is the index.
  static_assert(std::size(titles) == all.size());
  const auto i = static_cast<size_t>(kind);
  return i < std::size(titles) ? titles[i] : "Other";
}

std::optional<FileKind> fromRawValue(std::string_view raw) {
  for (FileKind k : all) {
    if (rawValue(k) == raw) return k;
  }
  return std::nullopt;
}

FileKind fromFilename(std::string_view filename) {
  const std::string ext = extensionOf(filename);
  if (ext.empty()) return FileKind::other;
  for (const auto& g : groups) {
    if (std::find(g.extensions.begin(), g.extensions.end(), ext) != g.extensions.end())
      return g.kind;
  }
  return FileKind::other;
}

}  // namespace zelto::FileKinds
