// Writes the native-messaging manifest that lets Chromium-family browsers start zelto-host.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Paths.hpp"

namespace zelto::NativeHostInstaller {

inline constexpr std::string_view hostName = "com.zelto.host";
inline constexpr std::array<std::string_view, 1> extensionIDs = {
    "kbdlpmeafhogncjiklpabemdhfgocnai"};
// Below Paths::configHome; a browser counts as installed when its folder exists.
inline constexpr std::array<std::string_view, 7> browserDirectories = {
    "google-chrome", "google-chrome-beta",          "google-chrome-unstable",
    "chromium",      "BraveSoftware/Brave-Browser", "microsoft-edge",
    "vivaldi"};
inline constexpr std::string_view manifestFileName = "com.zelto.host.json";

// The first executable regular file of <exe dir>/zelto-host, <exe dir>/../libexec/zelto/zelto-host.
std::optional<std::filesystem::path> hostPath(const Paths& paths);

// The manifest's bytes for a host at that absolute path; none when the path cannot be encoded.
std::optional<std::string> manifest(const std::filesystem::path& host);

// Writes or confirms the manifest of every installed browser; returns how many are up to date.
// Never throws; failures are logged. Any thread.
int install(const Paths& paths);

}  // namespace zelto::NativeHostInstaller
