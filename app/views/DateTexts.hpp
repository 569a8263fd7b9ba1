// Dates in the user's locale as the views write them: the long date with or without its
// weekday, and the short time of hours and minutes. The locale's own patterns are the start;
// what a style leaves out (the weekday, seconds) goes with the separators around it, in every
// script.
#pragma once

#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>

namespace zelto::DateTexts {

// The long date without the weekday, months abbreviated: "Dec 18, 2026".
QString mediumDate(const QLocale& locale, const QDate& date);
// The long date, weekday and month in full: "Friday, December 18, 2026".
QString longDate(const QLocale& locale, const QDate& date);
// Hours and minutes in the short style, never seconds: "9:41 PM", "21:41".
QString shortTime(const QLocale& locale, const QTime& time);

}  // namespace zelto::DateTexts
