// Finds the downloadable links in free text: magnet links first, then HTTP(S) links, each once.
#pragma once

#include <string_view>
#include <vector>

#include "base/Url.hpp"

namespace zelto::LinkParser {

// Text is UTF-8; invalid sequences never split a code point and never crash. Any thread.
std::vector<Url> extract(std::string_view from);

}  // namespace zelto::LinkParser
