/*
 * Turns launch arguments into URL texts and carries out launch, link opening and quitting. A quit
 * request either exits at once, asks first, or starts the model's termination, whose answer leads
 * to exitNow() or back to the running state. state_ decides what a repeated request does at each
 * stage. Answers that arrive later hold a weak reference to alive_, so they do nothing once the
 * delegate is gone. Without a model, links are not opened and a quit exits directly.
 */
#include "services/AppDelegate.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>

#include "manager/NativeHostInstaller.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// Qt's own options that take the next argument as their value.
bool takesValue(std::string_view option) {
  while (option.size() > 1 && option[0] == '-' && option[1] == '-') option.remove_prefix(1);
  // Compared with one dash, after the loop above has cut "--platform" down to "-platform". A
  // joined "-platform=xcb" does not match, so the argument after it is kept.
  static constexpr std::string_view withValue[] = {
      "-platform",
      "-platformpluginpath",
      "-platformtheme",
      "-plugin",
      "-qwindowgeometry",
      "-qwindowicon",
      "-qwindowtitle",
      "-style",
      "-stylesheet",
      "-display",
      "-geometry",
      "-title",
      "-name",
      "-session",
      "-qmljsdebugger",
  };
  for (auto w : withValue) {
    if (option == w) return true;
  }
  return false;
}

// A letter, then letters, digits, "+", "-" or ".", two characters at least, then ":".
bool startsWithScheme(const std::string& s) {
  auto colon = s.find(':');
  // At least two characters before the colon, so "C:x" counts as a path. "./a:b" does too, as it
  // starts with no letter.
  if (colon == std::string::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> normalizeArguments(const std::vector<std::string>& args,
                                            const fs::path& cwd) {
  // main() calls this before QApplication exists, so Qt's options are still among the arguments
  // and have to be skipped here.
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) continue;
    if (a[0] == '-') {
      if (takesValue(a)) ++i;
      continue;
    }
    if (startsWithScheme(a)) {
      // Text with a scheme that fails to parse is dropped, not tried as a path.
      if (auto url = Url::parse(a)) out.push_back(url->text());
      continue;
    }
    fs::path p = fs::path(a).is_absolute() ? fs::path(a) : cwd / a;
    // Normalized as text, without looking at the disk: "../a.torrent" in /home/u becomes
    // /home/a.torrent, whether or not it exists, and symbolic links are not resolved.
    out.push_back(Url::fromFilePath(p.lexically_normal()).text());
  }
  return out;
}

AppDelegate::AppDelegate(UserDefaults& defaults, Alert& alert, Application& app)
    : defaults_(defaults), alert_(alert), app_(app) {}

AppDelegate::~AppDelegate() {
  joinBackgroundWork();
}

void AppDelegate::joinBackgroundWork() {
  // False when nothing was started or it was joined before, so calling this again, as the
  // destructor does, has no effect.
  if (installer_.joinable()) installer_.join();
}

void AppDelegate::didFinishLaunching(const Paths& paths, const std::vector<Url>& urls) {
  // The thread gets its own copy of the paths and does not touch the delegate. On Linux, a thread
  // id passed to setpriority lowers this thread alone.
  installer_ = std::jthread([paths] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);  // best effort
    NativeHostInstaller::install(paths);
  });
  app_.showMainWindow();
  if (model_) model_->start();
  openUrls(urls);
}

void AppDelegate::openUrls(const std::vector<Url>& urls) {
  if (model_) {
    if (model_->isTerminating()) return;
    model_->openTorrentFiles(urls, std::nullopt);
    std::vector<Url> others;
    for (const auto& url : urls) {
      // File URLs are left to the call above, so one that is no torrent file is not handed on as a
      // link.
      if (!url.isFile()) others.push_back(url);
    }
    model_->handleURLs(others);
  }
  app_.showMainWindow();
}

void AppDelegate::lastWindowClosed() {
  // Without the tray icon nothing would be left to reach the running program.
  if (!defaults_.boolValue(AppSettings::showMenuBar) || !app_.trayIconShown()) {
    requestQuit(QuitSource::lastWindow);
  }
}

void AppDelegate::requestQuit(QuitSource source) {
  if (!model_) return exitNow();
  if (state_ == State::ended) return;
  // Signals and Qt's own quit do not ask, since nobody may be there to answer.
  const bool fromPerson = source == QuitSource::action || source == QuitSource::lastWindow;
  if (state_ == State::confirming) {
    if (fromPerson) return;
    // An ending session cannot answer: as if "Quit" was chosen.
    alert_.closeConfirmation();
    return beginQuitting();
  }
  const bool idle = model_->manager().activeCount() < 1 && model_->deleting().empty();
  if (idle) {
    if (state_ != State::quitting) return exitNow();
    // The stopped downloads are re-queued and saved in this call; its answer then exits.
    model_->pokeTermination();
    return;
  }
  if (state_ == State::quitting) return;
  // Can be 0 here when only removals are running; the quit then goes ahead unasked and the
  // termination waits for them.
  const int64_t n = model_->manager().activeCount();
  if (n >= 1 && fromPerson) {
    // Set before asking, so that an answer given inside confirmQuit() passes the state check
    // below.
    state_ = State::confirming;
    std::weak_ptr<int> alive = alive_;
    alert_.confirmQuit(n, [alive, this](bool quit) {
      if (!alive.lock() || state_ != State::confirming) return;
      if (quit) return beginQuitting();
      state_ = State::running;
      // The request may have come from closing the last window; staying would otherwise leave the
      // program with none.
      if (!app_.anyWindowVisible()) app_.showMainWindow();
    });
    return;
  }
  beginQuitting();
}

void AppDelegate::beginQuitting() {
  state_ = State::quitting;
  // From here openUrls() refuses links; the error branch below lifts this again.
  model_->setTerminating(true);
  std::weak_ptr<int> alive = alive_;
  model_->prepareForTermination([alive, this](std::optional<AppError> error) {
    if (!alive.lock()) return;
    if (!error) return exitNow();
    state_ = State::running;
    model_->setTerminating(false);
    model_->setErrorMessage(error->message);
    if (!app_.anyWindowVisible()) app_.showMainWindow();
  });
}

void AppDelegate::exitNow() {
  // Set first, so that with a model a quit request arriving during exit() returns early.
  state_ = State::ended;
  app_.exit();
}

}  // namespace zelto
