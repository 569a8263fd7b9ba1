/*
 * Turns the command line and the environment into checked values, the arguments into libtorrent
 * settings, and results into text. An unusable argument refuses the whole command line, while an
 * unusable environment value is merely left at its default. Limits stay in KB/s from parseArgs
 * until sessionSettings converts them. The functions share no state, so the only order is that
 * parsed arguments come before the settings made from them.
 */
#include "HelperOptions.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include <libtorrent/alert.hpp>
#include <nlohmann/json.hpp>

#include "base/Ascii.hpp"
#include "base/NumberedName.hpp"
#include "manager/TorrentLimits.hpp"

namespace zelto::helper {

namespace {

// The usual Linux limit for one path component, counted in bytes and not in characters.
constexpr size_t maxNameBytes = 255;

// from_chars takes neither leading spaces nor a "+", the end check refuses "12x", and a number
// beyond int64_t fails through ec instead of wrapping. Also used for the parent pid.
std::optional<int64_t> parseLimit(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// KB/s to the bytes/s libtorrent keeps in an int.
int bytesPerSecond(int64_t kb) {
  // The largest accepted value is 2097151 KB/s, which gives 2147482624 bytes/s. Clamping before
  // the multiplication keeps the product within an int.
  constexpr int64_t maxKB = INT_MAX / 1024;
  return static_cast<int>((kb > maxKB ? maxKB : kb) * 1024);
}

}  // namespace

std::optional<HelperArgs> parseArgs(const std::vector<std::string>& args) {
  HelperArgs out;
  bool haveFolder = false, haveUpload = false, haveSource = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "-o") {
      if (!hasValue || args[i + 1].empty()) return std::nullopt;
      // ++i consumes the value, so the loop never takes it for a source. What follows -o is the
      // folder even when it begins with "-".
      out.folder = args[++i];
      haveFolder = true;
    } else if (a == "-upload-limit" || a == "-download-limit") {
      if (!hasValue) return std::nullopt;
      auto v = parseLimit(args[++i]);
      if (!v) return std::nullopt;
      if (a == "-upload-limit") {
        out.uploadLimitKB = *v;
        haveUpload = true;
      } else {
        out.downloadLimitKB = *v;
      }
    } else if (a == "-seed") {
      out.seed = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // An unknown flag ends the parse. A lone "-" is too short to count as a flag and becomes the
      // source.
      return std::nullopt;
    } else {
      if (haveSource || a.empty()) return std::nullopt;
      out.source = a;
      haveSource = true;
    }
  }
  // Presence is tracked apart from the values because "-upload-limit 0" is a valid choice, and
  // equals the default. The download limit and -seed may be missing; a repeated flag keeps its
  // last value, but a second source is refused above.
  if (!haveFolder || !haveUpload || !haveSource) return std::nullopt;
  return out;
}

HelperEnvironment readEnvironment(const std::function<const char*(const char*)>& lookup) {
  HelperEnvironment env;
  if (const char* pid = lookup(zelto::torrentEnv::parentPid)) {
    // parseLimit lets 0 through, which is no process id to watch, hence the second condition.
    if (auto v = parseLimit(pid); v && *v >= 1) env.parentPid = *v;
  }
  if (const char* name = lookup(zelto::torrentEnv::name)) {
    std::string n = name;
    // One component of the folder, nothing else.
    if (!n.empty() && n != "." && n != ".." &&
        n.find_first_of(std::string_view("/\0", 2)) == std::string::npos) {
      env.name = n;
    }
  }
  // The test of the first character also refuses an empty value, whose first character is its
  // terminator.
  if (const char* file = lookup(zelto::torrentEnv::resumeFile); file && file[0] == '/') {
    env.resumeFile = file;
  }
  return env;
}

lt::settings_pack sessionSettings(const HelperArgs& args, bool loopback) {
  lt::settings_pack s;
  s.set_int(lt::settings_pack::alert_mask,
            lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage);
  // The two limits treat 0 differently: for uploads it means none at all, for downloads it means
  // no limit. Passing the upload value straight through would turn "no upload" into unlimited
  // upload.
  if (args.uploadLimitKB >= 1) {
    s.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond(args.uploadLimitKB));
  } else {
    // libtorrent reads a rate limit of 0 as unlimited; no unchoked peer means no upload at all.
    s.set_int(lt::settings_pack::upload_rate_limit, 0);
    s.set_int(lt::settings_pack::unchoke_slots_limit, 0);
    s.set_int(lt::settings_pack::allowed_fast_set_size, 0);
  }
  int64_t down = args.downloadLimitKB.value_or(0);
  // An absent limit and a limit of 0 both end as libtorrent's 0, unlimited.
  s.set_int(lt::settings_pack::download_rate_limit, down >= 1 ? bytesPerSecond(down) : 0);
  s.set_int(lt::settings_pack::max_metadata_size, static_cast<int>(zelto::maxTorrentMetadataSize));
  // Quitting must not wait long for a tracker's "stopped" answer.
  s.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  if (loopback) {
    // Port 0 lets the system pick a free port, so several loopback sessions can run side by side.
    s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    s.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.1");
    s.set_bool(lt::settings_pack::enable_dht, false);
    s.set_bool(lt::settings_pack::enable_lsd, false);
    s.set_bool(lt::settings_pack::enable_upnp, false);
    s.set_bool(lt::settings_pack::enable_natpmp, false);
    // Every peer of a loopback swarm has the address 127.0.0.1, trackers included.
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    s.set_bool(lt::settings_pack::ssrf_mitigation, false);
  }
  return s;
}

std::optional<std::string> normalisedMagnet(const std::string& source) {
  constexpr std::string_view scheme = "magnet:";
  // substr stops at the end of a short source, which then simply compares unequal. "MAGNET:?xt=A"
  // becomes "magnet:?xt=A"; what follows the scheme keeps its case.
  if (!ascii::iequals(std::string_view(source).substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return std::string(scheme) + source.substr(scheme.size());
}

// Walks the query item by item and stops at the first bad hash. In "magnet:?dn=a&xt=urn:btih:abc"
// the dn item is skipped, then "abc" has 3 characters and gives the error. A magnet without a
// query or without such an item gives none, so none does not prove that a hash is there.
std::optional<std::string> magnetHashError(const std::string& magnet) {
  size_t q = magnet.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(magnet).substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // After the last item the query becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    constexpr std::string_view prefix = "xt=urn:btih:";
    if (!ascii::iequals(item.substr(0, prefix.size()), prefix)) continue;
    std::string_view hash = item.substr(prefix.size());
    auto all = [&](auto pred) { return std::all_of(hash.begin(), hash.end(), pred); };
    bool hex = hash.size() == 40 && all([](char c) { return ascii::hexValue(c) >= 0; });
    // The base32 alphabet is A to Z and 2 to 7, so 0, 1, 8 and 9 make a hash of the right length
    // invalid.
    bool base32 = hash.size() == 32 &&
                  all([](char c) { return ascii::isAlpha(c) || (c >= '2' && c <= '7'); });
    if (!hex && !base32) {
      return "invalid magnet link: the info-hash is neither 40 hex digits nor 32 base32 characters";
    }
  }
  return std::nullopt;
}

// A file_write on "a/b.bin" that ends in bad_address gives "writing a/b.bin failed: the disk is
// full or cannot store the file"; with an empty file name it begins "writing failed". Operations
// outside the switch's cases read as "accessing".
std::string diskErrorText(lt::operation_t op, const std::string& file, const lt::error_code& ec) {
  const char* what = "accessing";
  switch (op) {
    case lt::operation_t::file_write:
    case lt::operation_t::partfile_write:
    case lt::operation_t::file_fallocate:
    case lt::operation_t::file_truncate:
      what = "writing";
      break;
    case lt::operation_t::file_read:
    case lt::operation_t::partfile_read:
    case lt::operation_t::check_resume:
      what = "reading";
      break;
    case lt::operation_t::file_open:
    case lt::operation_t::file_mmap:
      what = "opening";
      break;
    case lt::operation_t::mkdir:
      what = "creating";
      break;
    default:
      break;
  }
  // libtorrent maps its files into memory; a page the disk cannot back (a full disk, a failing
  // one) faults, and it reports that as "Bad address".
  std::string why = ec == boost::system::errc::bad_address
                        ? "the disk is full or cannot store the file"
                        : ec.message();
  return std::string(what) + (file.empty() ? "" : " " + file) + " failed: " + why;
}

std::optional<std::string> firstFreeName(const std::string& name, bool isFile,
                                         const std::function<bool(const std::string&)>& isFree) {
  // isFree may claim the name it approves, so the search must return at the first success and not
  // ask again.
  if (isFree(name)) return name;
  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = zelto::names::numberedName(name, n, maxNameBytes, isFile);
    if (isFree(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string reportLine(const Report& r) {
  nlohmann::json j = {{"type", r.type},     {"total", r.total},      {"completed", r.completed},
                      {"peers", r.peers},   {"seeds", r.seeds},      {"rate", r.rate},
                      {"upload", r.upload}, {"uploaded", r.uploaded}};
  if (!r.name.empty() && r.name.find('/') == std::string::npos) j["name"] = r.name;
  // The replace handler substitutes bytes that are not valid UTF-8, where the default would throw.
  // JSON escapes a line feed inside a string, so the one added here is the only one and a reader
  // can split on it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string errorLine(const std::string& text) {
  nlohmann::json j = {{"type", "error"}, {"error", text}};
  // Error texts can carry file names and system messages of any bytes, so they need the same
  // replacement.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace zelto::helper
