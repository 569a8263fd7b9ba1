#include "services/AppDelegate.hpp"

#include "services/AppModel.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {

std::vector<std::string> normalizeArguments(const std::vector<std::string>&,
                                            const std::filesystem::path&) {
  return {};
}

AppDelegate::AppDelegate(UserDefaults& defaults, Alert& alert, Application& app)
    : defaults_(defaults), alert_(alert), app_(app) {}

AppDelegate::~AppDelegate() { joinBackgroundWork(); }

void AppDelegate::didFinishLaunching(const Paths&, const std::vector<Url>&) {}
void AppDelegate::openUrls(const std::vector<Url>&) {}
void AppDelegate::lastWindowClosed() {}
void AppDelegate::requestQuit(QuitSource) {}
void AppDelegate::joinBackgroundWork() {
  if (installer_.joinable()) installer_.join();
}
void AppDelegate::beginQuitting() {}
void AppDelegate::exitNow() {}

}  // namespace zelto
