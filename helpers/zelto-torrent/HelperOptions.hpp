// The helper's command line, its libtorrent settings and its output lines: pure functions, so
// that each can be checked without a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The whole session configuration. loopback: 127.0.0.1 only, nothing that reaches the network.
lt::settings_pack sessionSettings(const HelperArgs& args, bool loopback);

// "magnet:" in any case, scheme lower-cased so that libtorrent accepts it; none otherwise.
std::optional<std::string> normalisedMagnet(const std::string& source);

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

// The first component of a file's path in the torrent: what the helper creates in the folder.
std::string topLevelName(const std::string& firstFilePath);

}  // namespace zelto::helper
