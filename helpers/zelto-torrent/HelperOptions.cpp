#include "HelperOptions.hpp"

#include <charconv>
#include <climits>

#include <libtorrent/alert.hpp>
#include <nlohmann/json.hpp>

#include "base/Ascii.hpp"

namespace zelto::helper {

namespace {

std::optional<int64_t> parseLimit(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// KB/s to the bytes/s libtorrent keeps in an int.
int bytesPerSecond(int64_t kb) {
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
      return std::nullopt;
    } else {
      if (haveSource || a.empty()) return std::nullopt;
      out.source = a;
      haveSource = true;
    }
  }
  if (!haveFolder || !haveUpload || !haveSource) return std::nullopt;
  return out;
}

lt::settings_pack sessionSettings(const HelperArgs& args, bool loopback) {
  lt::settings_pack s;
  s.set_int(lt::settings_pack::alert_mask,
            lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage);
  if (args.uploadLimitKB >= 1) {
    s.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond(args.uploadLimitKB));
  } else {
    // libtorrent reads a rate limit of 0 as unlimited; no unchoked peer means no upload at all.
    s.set_int(lt::settings_pack::upload_rate_limit, 0);
    s.set_int(lt::settings_pack::unchoke_slots_limit, 0);
    s.set_int(lt::settings_pack::allowed_fast_set_size, 0);
  }
  int64_t down = args.downloadLimitKB.value_or(0);
  s.set_int(lt::settings_pack::download_rate_limit, down >= 1 ? bytesPerSecond(down) : 0);
  // Quitting must not wait long for a tracker's "stopped" answer.
  s.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  if (loopback) {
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
  if (!ascii::iequals(std::string_view(source).substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return std::string(scheme) + source.substr(scheme.size());
}

std::string topLevelName(const std::string& firstFilePath) {
  std::string name = firstFilePath.substr(0, firstFilePath.find('/'));
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  return name;
}

std::string reportLine(const Report& r) {
  nlohmann::json j = {{"type", r.type},     {"total", r.total},      {"completed", r.completed},
                      {"peers", r.peers},   {"seeds", r.seeds},      {"rate", r.rate},
                      {"upload", r.upload}, {"uploaded", r.uploaded}};
  if (!r.name.empty() && r.name.find('/') == std::string::npos) j["name"] = r.name;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string errorLine(const std::string& text) {
  nlohmann::json j = {{"type", "error"}, {"error", text}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace zelto::helper
