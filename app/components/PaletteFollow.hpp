// Settings made from the application palette (a theme colour on a text, an icon's tint, a style
// sheet) made again whenever that palette changes, so that a switch between light and dark at
// run time reaches them: the roles a widget sets itself never follow by themselves.
#pragma once

#include <QWidget>

#include <functional>

#include "components/Theme.hpp"

namespace zelto {

// Runs `apply` now and after every change of the application palette, while `owner` lives.
// The owner has no style sheet of its own: Qt tells a styled widget of no palette change.
void followPalette(QWidget* owner, std::function<void()> apply);

// `w`'s text roles (WindowText, Text) in the theme colour `role` of the application palette,
// following it; a later call on the same widget changes the role.
void tintText(QWidget* w, ColorRole role);

}  // namespace zelto
