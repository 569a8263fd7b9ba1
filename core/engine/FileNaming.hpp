// File names from what servers and users say: safe as one path component, within the
// character limits and within Linux's 255-byte name limit, and the numbered names that keep a
// download off an existing file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.hpp"

namespace zelto::FileNaming {

// The longest name the naming produces, so that name + ".zelto" fits in 255 bytes.
inline constexpr size_t maxNameBytes = 255 - 6;
// A sanitized name leaves room for the " (10000)" of a numbered name.
inline constexpr size_t sanitizedNameBytes = maxNameBytes - 8;

// Makes any text safe as one file name: never empty, no "/", ":", "\\", NUL, control or format
// characters, invalid UTF-8 replaced by "_", no leading dots, at most 200 characters (longer
// names keep 190 of the stem and the extension) and at most sanitizedNameBytes bytes.
std::string sanitize(std::string_view text);
// The URL's last path component decoded twice (once when the second decoding fails); none for
// an empty or root path. Raw: pass it through sanitize before use.
std::optional<std::string> filename(const Url& fromURL);
// The name of a Content-Disposition header (the extended form first); raw like filename().
std::optional<std::string> filenameFromDisposition(const std::optional<std::string>& header);
// Adds the MIME type's usual extension when the name has none (never for octet streams),
// cutting the name so the result stays within sanitizedNameBytes.
std::string ensureExtension(const std::string& name, const std::optional<std::string>& mimeType);
// Cuts name to at most maxBytes at a character boundary, keeping its extension when at least
// one character of the stem fits beside it (for names built from sanitized ones).
std::string limitBytes(std::string_view name, size_t maxBytes);

// Cuts at a UTF-8 code point boundary, so the text stays valid.
std::string cutUtf8(std::string_view text, size_t maxBytes);
// "stem (n).ext" within maxNameBytes: the stem is cut first; an extension too long to keep is
// cut together with the stem. A leading dot starts no extension.
std::string numberedName(std::string_view name, int n);

}  // namespace zelto::FileNaming
