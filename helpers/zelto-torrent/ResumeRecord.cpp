/*
 * Keeps a download's state as one bencoded dictionary: libtorrent's resume data, with a name and a
 * list of file identities added under two further keys. A record goes out through encodeResume and
 * writeResumeFile and comes back through readResumeFile and decodeResume. recordVouchesFor then
 * compares its identities with ones taken anew by identityOf. Failures come back as none or false.
 */
#include "ResumeRecord.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <map>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "manager/TorrentLimits.hpp"
#include "platform/Fd.hpp"

namespace zelto::helper {

namespace {

// Writer and reader must agree on these keys. A record without them still decodes, but with no
// name and no files, and recordVouchesFor refuses it.
constexpr const char* nameKey = "zelto-name";
constexpr const char* filesKey = "zelto-files";
// The metadata, libtorrent's bitfields and a list of peers.
constexpr int64_t maxRecordSize = 2 * maxTorrentMetadataSize;

}  // namespace

std::string encodeResume(const lt::add_torrent_params& params, const std::string& name,
                         const std::vector<FileIdentity>& files) {
  lt::entry e = lt::write_resume_data(params);
  e[nameKey] = name;
  lt::entry::list_type& list = e[filesKey].list();
  for (const FileIdentity& f : files) {
    lt::entry item;
    item["path"] = f.path;
    item["size"] = f.size;
    item["mtime"] = f.mtimeNs;
    item["inode"] = f.inode;
    item["device"] = f.device;
    list.push_back(std::move(item));
  }
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

std::optional<ResumeRecord> decodeResume(std::string_view bytes) {
  lt::error_code ec;
  lt::bdecode_node root = lt::bdecode(bytes, ec);
  if (ec || root.type() != lt::bdecode_node::dict_t) return std::nullopt;
  ResumeRecord r;
  r.params = lt::read_resume_data(root, ec);
  if (ec) return std::nullopt;
  // The decoded nodes point into bytes, so strings are copied into the record, which may outlive
  // that buffer.
  r.name = std::string(root.dict_find_string_value(nameKey));
  lt::bdecode_node list = root.dict_find_list(filesKey);
  for (int i = 0; list && i < list.list_size(); ++i) {
    lt::bdecode_node item = list.list_at(i);
    if (item.type() != lt::bdecode_node::dict_t) return std::nullopt;
    FileIdentity f;
    f.path = std::string(item.dict_find_string_value("path"));
    // The default of -1 makes a missing size refuse the whole record below; a missing mtime, inode
    // or device reads as 0.
    f.size = item.dict_find_int_value("size", -1);
    f.mtimeNs = item.dict_find_int_value("mtime");
    f.inode = item.dict_find_int_value("inode");
    f.device = item.dict_find_int_value("device");
    if (f.path.empty() || f.size < 0) return std::nullopt;
    r.files.push_back(std::move(f));
  }
  return r;
}

std::optional<FileIdentity> identityOf(const std::string& folder, const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link at this path fails the regular file test.
  if (::lstat((folder + "/" + path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  FileIdentity f;
  f.path = path;
  f.size = st.st_size;
  // 2 s and 5 ns become 2000000005. Whole nanoseconds let two writes within one second differ.
  f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.inode = static_cast<int64_t>(st.st_ino);
  f.device = static_cast<int64_t>(st.st_dev);
  return f;
}

bool recordVouchesFor(
    const ResumeRecord& record, const std::string& name,
    const std::vector<std::pair<std::string, std::optional<FileIdentity>>>& onDisk) {
  if (record.name.empty() || record.name != name || record.files.empty()) return false;
  std::map<std::string, const FileIdentity*> recorded;
  for (const FileIdentity& f : record.files) recorded[f.path] = &f;
  size_t matched = 0;
  // With a and b recorded, an unchanged a and an absent, unrecorded c give one match out of two,
  // so the answer is false. A present file that was not recorded refuses at once.
  for (const auto& [path, now] : onDisk) {
    auto it = recorded.find(path);
    if (it == recorded.end()) {
      if (now) return false;
      continue;
    }
    if (!now || !(*now == *it->second)) return false;
    ++matched;
  }
  // Catches recorded files that onDisk does not list. The count relies on each path appearing once
  // in onDisk.
  return matched == recorded.size();
}

bool sameTorrent(const lt::info_hash_t& a, const lt::info_hash_t& b) {
  // A hybrid torrent matches a v1-only one through v1. When one side has only v1 and the other
  // only v2, nothing can be compared and the answer is false.
  if (a.has_v1() && b.has_v1()) return a.v1 == b.v1;
  if (a.has_v2() && b.has_v2()) return a.v2 == b.v2;
  return false;
}

std::optional<std::string> readResumeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link. fstat then
  // checks the very file that was opened, before its size decides the allocation.
  UniqueFd fd = openFd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxRecordSize) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // An end of file here means the file shrank after fstat; a partial record is not returned.
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

bool writeResumeFile(const std::string& path, const std::string& bytes) {
  // The temporary lies in the same directory, since rename cannot cross file systems. mkostemp
  // replaces the X's in place and creates the file with mode 0600.
  std::string temp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  int err = writeAll(fd.get(), bytes);
  // Synced before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // Closes after a failure too, but keeps the earlier error.
  if (int closed = fd.close(); err == 0) err = closed;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err == 0;
}

}  // namespace zelto::helper
