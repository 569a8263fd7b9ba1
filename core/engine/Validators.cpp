/*
 * Reduces a reply's headers to its strong validators, then compares two such sets, preferring the
 * ETag over the date.
 */
#include "engine/Validators.hpp"

namespace zelto {

Validators Validators::strong(const std::optional<std::string>& etag,
                              const std::optional<std::string>& lastModified,
                              const std::optional<std::string>& date) {
  Validators v;
  // A weak tag leaves etag unset, but the date below may still qualify.
  if (etag && !etag->empty() && !etag->starts_with("W/")) v.etag = etag;
  if (lastModified && date) {
    // An unreadable date drops the validator. Modified at 100 and replied at 100 is dropped;
    // replied at 101 is kept.
    std::optional<int64_t> modified = http::parseDate(*lastModified);
    std::optional<int64_t> replied = http::parseDate(*date);
    // A date not before the reply itself could still change within the same second.
    if (modified && replied && *replied - *modified >= 1) v.lastModified = lastModified;
  }
  return v;
}

Validators Validators::of(const http::ResponseHead& head) {
  return strong(head.value("ETag"), head.value("Last-Modified"), head.value("Date"));
}

Agreement compare(const Validators& a, const Validators& b) {
  if (a.etag && b.etag) return *a.etag == *b.etag ? Agreement::same : Agreement::differ;
  if (a.lastModified && b.lastModified) {
    // Compares the header text, not the parsed times.
    return *a.lastModified == *b.lastModified ? Agreement::same : Agreement::differ;
  }
  return Agreement::unknown;
}

std::string difference(const Validators& a, const Validators& b) {
  // Expects sets that compare found to differ; it checks no values itself.
  return a.etag && b.etag ? "ETag" : "Last-Modified date";
}

}  // namespace zelto
