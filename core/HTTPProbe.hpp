// Every HTTP request of the engine starts here; also the file-naming functions that the probe,
// the manager and the inbox share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Models.hpp"
#include "Url.hpp"

namespace zelto::HTTPProbe {

// --- File naming ---------------------------------------------------------------------------
// Makes any text safe as one file name; never empty.
std::string sanitize(std::string_view text);
std::optional<std::string> filename(const Url& fromURL);
std::optional<std::string> filenameFromDisposition(const std::optional<std::string>& header);
std::string ensureExtension(const std::string& name, const std::optional<std::string>& mimeType);

// --- Requests, probe and Content-Range -----------------------------------------------------

}  // namespace zelto::HTTPProbe
