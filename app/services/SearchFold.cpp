/*
 * Decomposing first splits accents off as marks that can be dropped, so "cafe" finds "Café".
 */
#include "services/SearchFold.hpp"

namespace zelto::SearchFold {

QString fold(std::string_view text) {
  const QString decomposed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                                 .normalized(QString::NormalizationForm_D);
  QString kept;
  kept.reserve(decomposed.size());
  for (QChar c : decomposed) {
    if (!c.isMark()) kept.append(c);
  }
  return kept.toCaseFolded();
}

// An empty query, or one of marks alone, matches every text.
bool contains(std::string_view text, std::string_view query) {
  return fold(text).contains(fold(query));
}

}  // namespace zelto::SearchFold
