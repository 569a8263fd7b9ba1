// What the helper keeps for one download between its runs, in the file the bridge names: the
// torrent's metadata and libtorrent's resume data, the name its data has in the folder, and how
// each of its files looked when it stopped, so that a file put in their place since is never
// taken for the torrent's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>

namespace zelto::helper {

struct FileIdentity {
  std::string path;  // relative to the download folder
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t inode = 0;
  int64_t device = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct ResumeRecord {
  lt::add_torrent_params params;    // as libtorrent reads its resume data
  std::string name;                 // the top-level name of the data; "" before one was chosen
  std::vector<FileIdentity> files;  // the files that existed when it stopped
};

std::string encodeResume(const lt::add_torrent_params& params, const std::string& name,
                         const std::vector<FileIdentity>& files);
// None for anything that is not such a record.
std::optional<ResumeRecord> decodeResume(std::string_view bytes);

// A regular file's identity (never through a link); none for anything else or nothing.
std::optional<FileIdentity> identityOf(const std::string& folder, const std::string& path);

// Whether the record shows that what lies at `onDisk` (each of the torrent's paths under `name`
// with what is there now) is this download's own data: the same name, at least one file
// recorded, every recorded file unchanged and nothing where none was recorded.
bool recordVouchesFor(
    const ResumeRecord& record, const std::string& name,
    const std::vector<std::pair<std::string, std::optional<FileIdentity>>>& onDisk);

// Both name one torrent.
bool sameTorrent(const lt::info_hash_t& a, const lt::info_hash_t& b);

// The record at `path`, when it is a regular file of a sane size.
std::optional<std::string> readResumeFile(const std::string& path);
// Written whole or not at all, readable by the user alone.
bool writeResumeFile(const std::string& path, const std::string& bytes);

}  // namespace zelto::helper
