// The command line as the links it names: URLs as given, paths as file URLs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelto {

// args without the program name; relative paths are taken against cwd (the sender's folder
// when a second launch forwards them). Qt's options and their values are dropped.
std::vector<std::string> normaliseArguments(const std::vector<std::string>& args,
                                            const std::filesystem::path& cwd);

}  // namespace zelto
