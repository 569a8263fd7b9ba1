// The helper's command line, its libtorrent settings and its output lines: pure functions, so
// that each can be checked without a session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/settings_pack.hpp>

namespace zelto::helper {

inline constexpr const char* usageText =
    "usage: zelto-torrent -o <folder> -upload-limit <KB/s> [-download-limit <KB/s>] [-seed] "
    "<source>";

struct HelperArgs {
  std::string folder;
  int64_t uploadLimitKB = 0;
  std::optional<int64_t> downloadLimitKB;
  bool seed = false;
  std::string source;

  bool operator==(const HelperArgs&) const = default;
};

// None for anything but the documented flags with exactly one source.
std::optional<HelperArgs> parseArgs(const std::vector<std::string>& args);

// What the bridge says beside the command line. Each part is optional: a value that is not
// usable counts as absent, and the helper works without any of them.
struct HelperEnvironment {
  // The process whose end ends the helper, fixed by that process before it could go.
  std::optional<int64_t> parentPid;
  // The top-level name an earlier run of this download gave its data; "" lets the helper choose.
  std::string name;
  // The absolute path of this download's resume file; "" keeps nothing between runs.
  std::string resumeFile;

  bool operator==(const HelperEnvironment&) const = default;
};

// `lookup` gives a variable's value, or nullptr when it is not set.
HelperEnvironment readEnvironment(const std::function<const char*(const char*)>& lookup);

// The whole session configuration. loopback: 127.0.0.1 only, nothing that reaches the network.
lt::settings_pack sessionSettings(const HelperArgs& args, bool loopback);

// "magnet:" in any case, scheme lower-cased so that libtorrent accepts it; none otherwise.
std::optional<std::string> normalisedMagnet(const std::string& source);

// Why a magnet's "urn:btih:" hash can name no torrent (neither 40 hex digits nor 32 base32
// characters); none when every such hash is valid. libtorrent decodes bad base32 silently.
std::optional<std::string> magnetHashError(const std::string& magnet);

// The error text for a failed disk operation on `file` (relative to the folder, may be empty):
// what was done to which file, and why.
std::string diskErrorText(lt::operation_t op, const std::string& file, const lt::error_code& ec);

// The first name of `name`, "name (1)", "name (2)" … (the extension kept for a file) for which
// `isFree` holds; none after 10000 tries. `isFree` may also take a name over.
std::optional<std::string> firstFreeName(const std::string& name, bool isFile,
                                         const std::function<bool(const std::string&)>& isFree);

struct Report {
  std::string type = "progress";
  std::string name;  // left out when it is not a usable top-level name
  int64_t total = 0;
  int64_t completed = 0;
  int64_t peers = 0;
  int64_t seeds = 0;
  double rate = 0;
  double upload = 0;
  int64_t uploaded = 0;
};

// One JSON object and its line feed.
std::string reportLine(const Report& r);
std::string errorLine(const std::string& text);

}  // namespace zelto::helper
