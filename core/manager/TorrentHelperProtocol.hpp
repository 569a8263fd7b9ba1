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
#include <utility>
#include <vector>

#include "engine/TransferTypes.hpp"
#include "manager/TorrentOptions.hpp"

namespace zelto {

// The helper's arguments, without the program: its documented command line and nothing else.
std::vector<std::string> torrentHelperArguments(const TorrentOptions& options,
                                                const std::filesystem::path& directory,
                                                const std::string& source);

// What our own helper learns beside its command line, as environment variables (a value of none
// removes one this process may have inherited): `parentPid` the process it watches,
// `continuedName` the name an earlier transfer gave its data in the folder, `resumeFile` where it
// keeps what it needs to continue.
std::vector<std::pair<std::string, std::optional<std::string>>> torrentHelperEnvironment(
    pid_t parentPid, const std::optional<std::string>& continuedName,
    const std::filesystem::path& resumeFile);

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
