// Small pieces the views and the windows share: a widget's text in one of the theme's colours, a
// plain-text label (outside text never reads as markup), a colour for style sheets, a column
// layout, a holder's one content.
#pragma once

#include <QColor>
#include <QLabel>
#include <QLayout>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <string>

#include "components/PaletteFollow.hpp"
#include "components/Theme.hpp"

namespace zelto::ViewLabels {

inline QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// The text in a theme colour, following the palette.
inline void tint(QWidget* w, ColorRole role) {
  tintText(w, role);
}

inline QLabel* plainLabel(const QString& text, QWidget* parent, bool selectable = false) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  if (selectable) {
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }
  return l;
}

inline QString rgba(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(c.alphaF(), 0, 'f', 3);
}

// A column on `w` with the same margin on all four sides.
inline QVBoxLayout* columnLayout(QWidget* w, int margin, int spacing) {
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(margin, margin, margin, margin);
  v->setSpacing(spacing);
  return v;
}

// Makes `content` the only widget of `layout`, deleting what was there.
inline void replaceContent(QLayout* layout, QWidget* content) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  layout->addWidget(content);
}

}  // namespace zelto::ViewLabels
