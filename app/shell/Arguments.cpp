/*
 * Filters a command line down to URL texts, in the order given. Empty entries, options and the
 * values of known options are skipped, entries with a scheme are parsed as URLs, and the rest are
 * treated as paths and made absolute.
 */
#include "shell/Arguments.hpp"

#include <array>
#include <cctype>
#include <string_view>

#include "base/Url.hpp"

namespace zelto {

namespace {

// The options of QGuiApplication and QApplication that take the next entry as their value.
bool takesValue(std::string_view option) {
  static constexpr std::array<std::string_view, 16> options = {
      "-platform", "-platformpluginpath", "-platformtheme", "-plugin",   "-qmljsdebugger",
      "-qwindowgeometry", "-geometry", "-qwindowtitle", "-title",        "-qwindowicon",
      "-icon",      "-style",          "-stylesheet",    "-display",     "-session",
      "-name"};
  // "--platform" becomes "-platform" and matches the table. "-platform=xcb" does not match, so the
  // entry after it is kept.
  if (option.starts_with("--")) option.remove_prefix(1);
  for (auto o : options) {
    if (option == o) return true;
  }
  return false;
}

// A letter, then letters, digits, "+", "-" or ".", two characters at least, then ":".
bool hasScheme(std::string_view s) {
  size_t colon = s.find(':');
  // Two characters at least, so "C:" counts as a path while "magnet:" has its colon at 6 and
  // passes.
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> normaliseArguments(const std::vector<std::string>& args,
                                            const std::filesystem::path& cwd) {
  std::vector<std::string> urls;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) continue;
    if (a[0] == '-') {
      if (takesValue(a)) ++i;
      continue;
    }
    if (hasScheme(a)) {
      // A scheme with an unparsable rest is dropped, not retried as a path.
      if (auto url = Url::parse(a)) urls.push_back(url->text());
      continue;
    }
    std::filesystem::path p(a);
    if (p.is_relative()) p = cwd / p;
    // Normalised as text, without touching the disk: "../a.torrent" against "/home/u" becomes
    // "/home/a.torrent", whether or not it exists.
    urls.push_back(Url::fromFilePath(p.lexically_normal()).text());
  }
  return urls;
}

}  // namespace zelto
