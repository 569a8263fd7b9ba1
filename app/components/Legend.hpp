// A legend entry: a 6×6 swatch with a corner radius of 1 in a theme colour, then its label.
// The swatch is painted from the palette on each paint, so that it is sharp at the screen's
// pixel ratio and follows a change of the palette.
#pragma once

#include <QWidget>

#include "components/Theme.hpp"

namespace zelto {

class Swatch : public QWidget {
 public:
  Swatch(ColorRole role, qreal opacity, QWidget* parent = nullptr);
  void setColour(ColorRole role, qreal opacity);
  // The colour it paints with now.
  QColor colour() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ColorRole role_;
  qreal opacity_;
};

// The swatch and the label, spacing 4; the label takes its font and colour from its container.
QWidget* legendEntry(const QString& label, ColorRole role, qreal opacity, QWidget* parent,
                     Swatch** swatch = nullptr);

}  // namespace zelto
