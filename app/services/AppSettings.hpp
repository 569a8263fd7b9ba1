// The user-default keys of the user interface and their registered defaults.
#pragma once

#include <string_view>

namespace zelto {

class UserDefaults;

namespace AppSettings {
inline constexpr std::string_view showMenuBar = "showMenuBar";        // true: the tray icon
inline constexpr std::string_view watchClipboard = "watchClipboard";  // false
inline constexpr std::string_view notifyOnFinish = "notifyOnFinish";  // true
inline constexpr std::string_view showInspector = "showInspector";    // false
// Not registered: false until the notifier first starts.
inline constexpr std::string_view requestedNotifications = "requestedNotifications";

// Registers the first four; idempotent.
void registerDefaults(UserDefaults& defaults);
}  // namespace AppSettings

}  // namespace zelto
