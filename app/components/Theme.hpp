// Every named colour, font and metric of the views, read from the application palette at paint
// time so that a palette change (light, dark) reaches the next paint without a rebuild.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace zelto {

enum class ColorRole {
  accent,
  green,
  red,
  white,
  primary,        // WindowText: labels outside the table
  primaryOnBase,  // Text: table cells, editors
  secondary,
  tertiary,
  quaternary,
  windowBackground,
  textBackground,
  barMaterial,
  divider,
};

enum class FontRole { body, callout, caption, caption2, headline, title2, title };

class Theme {
 public:
  // The application palette, unless a widget's own is given.
  static QPalette palette();
  static bool isDark(const QPalette& p);
  static QColor color(ColorRole role, const QPalette& p);
  static QColor color(ColorRole role) { return color(role, palette()); }
  // Table and sidebar selection; text keeps its colour over it.
  static QColor selection(const QPalette& p, bool focused);
  // One device pixel.
  static qreal hairline(qreal devicePixelRatio) { return 1.0 / devicePixelRatio; }

  static QFont font(FontRole role);
  // An explicit pixel size (9, 10, 25, 28).
  static QFont fontOfSize(int pixels);
  static QFont monospaced(int pixels);

  // A palette close to the light and the dark system look, for screenshots and probes.
  static QPalette lightPalette();
  static QPalette darkPalette();
};

}  // namespace zelto
