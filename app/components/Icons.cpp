/*
 * Turns a symbol name into a tinted pixmap by rendering an SVG from the application's resources
 * and recolouring it. pixmap does the work and keeps its results in one cache for the whole
 * process; icon calls it for each size, scale and state. exists and names look at the resource
 * folder without rendering. Both QPixmap and the unlocked cache call for use from the GUI thread.
 */
#include "components/Icons.hpp"

#include <QDir>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace zelto {

namespace {

QString resourcePath(const QString& name) {
  return QStringLiteral(":/icons/%1.svg").arg(name);
}

}  // namespace

bool Icons::exists(const QString& name) {
  return QFile::exists(resourcePath(name));
}

QStringList Icons::names() {
  QStringList out;
  for (const QString& f : QDir(QStringLiteral(":/icons")).entryList({"*.svg"}, QDir::Files)) {
    // Drops ".svg": "film.svg" becomes "film", the form resourcePath takes.
    out << f.chopped(4);
  }
  return out;
}

QPixmap Icons::pixmap(const QString& name, int size, const QColor& colour, qreal dpr) {
  static QHash<QString, QPixmap> cache;
  // Whatever changes the pixels belongs in the key. rgba() includes the alpha, so an icon's normal
  // and disabled tints stay apart.
  const QString key = QStringLiteral("%1|%2|%3|%4").arg(name).arg(size).arg(colour.rgba()).arg(dpr);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

  QSvgRenderer renderer(resourcePath(name));
  if (!renderer.isValid()) return {};
  // Size 18 at a scale of 1.25 is 22.5, rounded to 23.
  const int device = static_cast<int>(std::lround(size * dpr));
  QImage image(device, device, QImage::Format_ARGB32_Premultiplied);
  // A new QImage is uninitialised, and the tint below covers whatever has alpha.
  image.fill(Qt::transparent);
  {
    // The block ends the painter before the image is moved from.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, device, device));
    // One tint over the symbol's coverage: hierarchical rendering becomes a single colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), colour);
  }
  QPixmap pm = QPixmap::fromImage(std::move(image));
  pm.setDevicePixelRatio(dpr);
  cache.insert(key, pm);
  return pm;
}

QIcon Icons::icon(const QString& name, const QColor& colour) {
  QIcon icon;
  QColor disabled = colour;
  disabled.setAlphaF(colour.alphaF() * 0.35);
  for (qreal dpr : {1.0, 2.0}) {
    for (int size : {16, 18, 24}) {
      icon.addPixmap(pixmap(name, size, colour, dpr), QIcon::Normal);
      icon.addPixmap(pixmap(name, size, disabled, dpr), QIcon::Disabled);
    }
  }
  return icon;
}

}  // namespace zelto
