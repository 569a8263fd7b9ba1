/*
 * Registers starting values for four interface switches: tray icon and finish notices on,
 * clipboard watching and the inspector off.
 */
#include "services/AppSettings.hpp"

#include <map>
#include <string>

#include "services/UserDefaults.hpp"

namespace zelto::AppSettings {

void registerDefaults(UserDefaults& defaults) {
  defaults.registerDefaults({
      {std::string(showMenuBar), true},
      {std::string(watchClipboard), false},
      {std::string(notifyOnFinish), true},
      {std::string(showInspector), false},
  });
}

}  // namespace zelto::AppSettings
