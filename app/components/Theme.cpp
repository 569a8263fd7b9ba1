/*
 * Turns colour and font roles into concrete values on each call, keeping no state between calls.
 * Colours are either fixed pairs, picked by how dark the palette's window colour is, or the
 * palette's own colours, some of them faded. Role fonts are copies of the application font, sized
 * in proportion to its pixel size. The two ready-made palettes at the end are built from short
 * colour lists by one helper and are returned without being installed.
 */
#include "components/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>

#include <cmath>

namespace zelto {

namespace {

// Replaces the alpha rather than multiplying it, so a colour that was already translucent ends at
// exactly this value.
QColor withAlpha(QColor c, qreal alpha) {
  c.setAlphaF(alpha);
  return c;
}

// The numerator is the size in pixels when the base is 13; other bases scale it. With base 16, a
// 12 gives 192 / 13 = 14.77, rounded to 15.
int scaled(int base, int numerator) {
  return static_cast<int>(std::lround(base * numerator / 13.0));
}

int basePixels() {
  QFont f = QApplication::font();
  // Qt reports -1 here for a font that was set in points; 10 points then become 13.33, rounded to
  // 13 pixels.
  if (f.pixelSize() > 0) return f.pixelSize();
  // A point-sized font: its size at 96 dpi, the offscreen platform's.
  return static_cast<int>(std::lround(f.pointSizeF() * 96.0 / 72.0));
}

}  // namespace

QPalette Theme::palette() {
  return QApplication::palette();
}

bool Theme::isDark(const QPalette& p) {
  // Lightness runs from 0 to 255. The window colours of the palettes below fall on either side:
  // 236 for the light one, 44 for the dark one.
  return p.color(QPalette::Window).lightness() < 128;
}

QColor Theme::color(ColorRole role, const QPalette& p) {
  const bool dark = isDark(p);
  switch (role) {
    case ColorRole::accent:
      return dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF);
    case ColorRole::green:
      return dark ? QColor(0x30, 0xD1, 0x58) : QColor(0x34, 0xC7, 0x59);
    case ColorRole::red:
      return dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
    case ColorRole::white:
      return QColor(0xFF, 0xFF, 0xFF);
    case ColorRole::primary:
      return p.color(QPalette::WindowText);
    case ColorRole::primaryOnBase:
      return p.color(QPalette::Text);
    case ColorRole::secondary:
      return withAlpha(p.color(QPalette::WindowText), 0.55);
    case ColorRole::tertiary:
      return withAlpha(p.color(QPalette::WindowText), 0.30);
    case ColorRole::quaternary:
      return withAlpha(p.color(QPalette::WindowText), 0.12);
    case ColorRole::windowBackground:
      return p.color(QPalette::Window);
    case ColorRole::textBackground:
      return p.color(QPalette::Base);
    case ColorRole::barMaterial: {
      QColor w = p.color(QPalette::Window), t = p.color(QPalette::WindowText);
      // Moves each channel 4% of the way from the window to its text and stays opaque. With the
      // light palette, red goes from 236 towards 29: 236 - 8.28 = 227.72, so 228.
      auto mix = [](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * 0.04)); };
      return QColor(mix(w.red(), t.red()), mix(w.green(), t.green()), mix(w.blue(), t.blue()));
    }
    case ColorRole::divider:
      return withAlpha(p.color(QPalette::WindowText), 0.15);
  }
  // Reached only by a value outside the enumeration, and yields an invalid colour. The switch has
  // no default, so a compiler that warns about unhandled enumerators can point out a new role.
  return {};
}

QColor Theme::selection(const QPalette& p, bool focused) {
  return focused ? withAlpha(color(ColorRole::accent, p), 0.22)
                 : withAlpha(p.color(QPalette::WindowText), 0.10);
}

QFont Theme::font(FontRole role) {
  const int px = basePixels();
  QFont f = QApplication::font();
  switch (role) {
    case FontRole::body:
      f.setPixelSize(px);
      break;
    case FontRole::callout:
      f.setPixelSize(scaled(px, 12));
      break;
    case FontRole::caption:
    case FontRole::caption2:
      f.setPixelSize(scaled(px, 10));
      break;
    case FontRole::headline:
      f.setPixelSize(px);
      f.setWeight(QFont::DemiBold);
      break;
    case FontRole::title2:
      f.setPixelSize(scaled(px, 17));
      break;
    case FontRole::title:
      f.setPixelSize(scaled(px, 22));
      break;
  }
  return f;
}

QFont Theme::fontOfSize(int pixels) {
  QFont f = QApplication::font();
  // Taken as given, without scaled(), so these sizes do not follow the application font's size;
  // its family and weight still apply.
  f.setPixelSize(pixels);
  return f;
}

QFont Theme::monospaced(int pixels) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(pixels);
  return f;
}

namespace {

// The colours a palette is made of; every text role takes the ink.
struct PaletteColours {
  // The order counts: both palettes below fill these by position, and as the types are all alike,
  // a swap would compile.
  QRgb window, ink, base, alternateBase, button, highlight, toolTipBase;
};

QPalette paletteOf(const PaletteColours& c) {
  const QColor ink(c.ink);
  QPalette p;
  p.setColor(QPalette::Window, QColor(c.window));
  p.setColor(QPalette::Base, QColor(c.base));
  p.setColor(QPalette::AlternateBase, QColor(c.alternateBase));
  p.setColor(QPalette::Button, QColor(c.button));
  p.setColor(QPalette::Highlight, QColor(c.highlight));
  p.setColor(QPalette::ToolTipBase, QColor(c.toolTipBase));
  // Setting a role without a group sets it for all groups, so the disabled colours further down
  // must come after this loop or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                    QPalette::HighlightedText, QPalette::ToolTipText}) {
    p.setColor(role, ink);
  }
  QColor placeholder = ink, disabled = ink;
  placeholder.setAlpha(0x80);
  disabled.setAlpha(0x60);
  p.setColor(QPalette::PlaceholderText, placeholder);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  return p;
}

}  // namespace

QPalette Theme::lightPalette() {
  // The highlight repeats the light accent of color(); the dark palette does the same with the
  // dark accent. Changing one means changing the other to keep them equal.
  return paletteOf({0xECECEC, 0x1D1D1F, 0xFFFFFF, 0xF5F5F5, 0xF4F4F4, 0x007AFF, 0xFFFFFF});
}

QPalette Theme::darkPalette() {
  return paletteOf({0x2B2B2D, 0xEEEEEF, 0x1E1E20, 0x262628, 0x3A3A3C, 0x0A84FF, 0x3A3A3C});
}

}  // namespace zelto
