#include "views/DateTexts.hpp"

#include <QRegularExpression>

namespace zelto::DateTexts {

namespace {

// Space and the commas of the scripts the locales write dates in (Latin, Arabic, full-width,
// ideographic).
const QString separators = QStringLiteral("[\\s,\\x{060C}\\x{FF0C}\\x{3001}]");

}  // namespace

QString mediumDate(const QLocale& locale, const QDate& date) {
  QString pattern = locale.dateFormat(QLocale::LongFormat);
  // The weekday with a word bound to it (Thai's "on the", quoted or not) and the separators
  // after it; when it came last, the separators before it.
  static const QRegularExpression weekday(
      QStringLiteral("dddd('[^']*'|[^\\x{0000}-\\x{007F}\\x{060C}\\x{FF0C}\\x{3001}\\s]+)?") +
      separators + "*");
  static const QRegularExpression trailing(separators + "+$");
  pattern.remove(weekday);
  pattern.remove(trailing);
  pattern.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return locale.toString(date, pattern.trimmed());
}

QString longDate(const QLocale& locale, const QDate& date) {
  return locale.toString(date, QLocale::LongFormat);
}

QString shortTime(const QLocale& locale, const QTime& time) {
  QString pattern = locale.timeFormat(QLocale::ShortFormat);
  // Some locales (C among them) keep seconds in their short style.
  static const QRegularExpression seconds(QStringLiteral("[:.]\\s*s{1,2}"));
  pattern.remove(seconds);
  return locale.toString(time, pattern.trimmed());
}

}  // namespace zelto::DateTexts
