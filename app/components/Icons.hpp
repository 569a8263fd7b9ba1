// Single-colour SVG symbols drawn for Zelto on a 24-unit grid, named as the views name them
// ("tray.full", "film"), tinted and cached. No theme icons: offscreen has no theme, and the
// symbols must look the same on every desktop.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace zelto {

class Icons {
 public:
  // The symbol at size × size device-independent pixels, rendered at device pixels and tinted;
  // a null pixmap for an unknown name.
  static QPixmap pixmap(const QString& name, int size, const QColor& colour, qreal dpr);
  // Normal and disabled states, for buttons and actions.
  static QIcon icon(const QString& name, const QColor& colour);
  static bool exists(const QString& name);
  static QStringList names();
  // The property widgets carry their symbol name in, for tests.
  static constexpr const char* symbolProperty = "symbolName";
};

}  // namespace zelto
