// The search's containment test: case- and accent-insensitive, the same fold for both sides.
#pragma once

#include <QString>
#include <string_view>

namespace zelto::SearchFold {

// NFD, combining marks dropped, case-folded.
QString fold(std::string_view text);
// True when the folded query is in the folded text.
bool contains(std::string_view text, std::string_view query);

}  // namespace zelto::SearchFold
