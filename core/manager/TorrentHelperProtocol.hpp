// The bridge's side of talking to zelto-torrent: the command line it is started with, the cut
// of its output into lines, and what each line reports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/TransferTypes.hpp"
#include "manager/TorrentOptions.hpp"

namespace zelto {

// The helper's arguments, without the program. `continuedName` is the name an earlier transfer
// gave its data in `directory`; `parentPid` the process the helper watches.
std::vector<std::string> torrentHelperArguments(const TorrentOptions& options,
                                                const std::filesystem::path& directory,
                                                const std::optional<std::string>& continuedName,
                                                pid_t parentPid, const std::string& source);

// Cuts the helper's output into lines ended by LF. Bytes after the last LF wait for the next
// feed; a line longer than maxLineLength is dropped whole.
class TorrentLineReader {
 public:
  static constexpr size_t maxLineLength = 1024 * 1024;

  // Calls onLine, without the LF, for every line the bytes complete, in order.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine);

 private:
  std::string buffer_;
  bool discarding_ = false;  // inside a line that outgrew the cap
};

// One line of the helper's output, read.
struct TorrentReport {
  enum class Type { progress, done, failed };
  Type type = Type::progress;
  std::string error;          // failed: the helper's failure text
  bool starts = false;        // the first line that gives a total
  DownloadProgress progress;  // progress and done
};

// Reads the helper's lines in order. The name, total and completed carry over from line to
// line; the other figures hold for their line only. Numbers are untrusted: they saturate and
// never go negative.
class TorrentReportParser {
 public:
  // `directory` is where the helper writes; a name that is no single component of it is ignored.
  TorrentReportParser(std::filesystem::path directory, std::string name);

  // Nothing for a line that is no JSON object. A failed line changes nothing carried over.
  std::optional<TorrentReport> parse(std::string_view line);

  const std::string& name() const { return name_; }
  int64_t total() const { return total_; }
  int64_t completed() const { return completed_; }

 private:
  std::filesystem::path directory_;
  std::string name_;
  int64_t total_ = 0;
  int64_t completed_ = 0;
  bool started_ = false;
};

}  // namespace zelto
