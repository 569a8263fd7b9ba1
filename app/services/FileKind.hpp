// The kind of file a download produces, from its file name; the sidebar groups by it.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zelto {

enum class FileKind { video, audio, archives, documents, applications, images, torrents, other };

namespace FileKinds {
// Declaration order, which is also the sidebar's order.
inline constexpr std::array<FileKind, 8> all = {
    FileKind::video,        FileKind::audio,  FileKind::archives, FileKind::documents,
    FileKind::applications, FileKind::images, FileKind::torrents, FileKind::other};

// The display title, also the kind's stored identity: "Video", ..., "Disk Images and Apps".
std::string_view rawValue(FileKind kind);
// Exactly one of the eight titles (case-sensitive); none otherwise.
std::optional<FileKind> fromRawValue(std::string_view raw);
// By the lower-cased text after the last "." of the last path component; never `torrents`.
FileKind fromFilename(std::string_view filename);
}  // namespace FileKinds

}  // namespace zelto
