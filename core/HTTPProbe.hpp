// Every HTTP request of the engine starts here; also the file-naming functions that the probe,
// the manager and the inbox share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Models.hpp"
#include "Url.hpp"

namespace zelto::HTTPProbe {

// --- File naming ---------------------------------------------------------------------------
// Names stay within this many UTF-8 bytes, so that " (10000)" and ".zelto" still fit in
// Linux's 255-byte limit.
inline constexpr size_t maxNameBytes = 241;

// Makes any text safe as one file name: never empty, no "/", ":", "\\", NUL, control or format
// characters, invalid UTF-8 replaced by "_", no leading dots, at most 200 characters (longer
// names keep 190 of the stem and the extension) and at most maxNameBytes bytes.
std::string sanitize(std::string_view text);
// The URL's last path component decoded twice (once when the second decoding fails); none for
// an empty or root path. Raw: pass it through sanitize before use.
std::optional<std::string> filename(const Url& fromURL);
// The name of a Content-Disposition header (the extended form first); raw like filename().
std::optional<std::string> filenameFromDisposition(const std::optional<std::string>& header);
// Adds the MIME type's usual extension when the name has none (never for octet streams),
// cutting the name so the result stays within maxNameBytes.
std::string ensureExtension(const std::string& name, const std::optional<std::string>& mimeType);
// Cuts name to at most maxBytes at a character boundary, keeping its extension when at least
// one character of the stem fits beside it (for names built from sanitized ones).
std::string limitBytes(std::string_view name, size_t maxBytes);

// --- Requests, probe and Content-Range -----------------------------------------------------

}  // namespace zelto::HTTPProbe
