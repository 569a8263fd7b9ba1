/*
 * Builds a centred column of icon, title, wrapped description and button between two equal
 * stretches, and fills it on demand. setContent keeps the symbol name, sizes the description and
 * ends in renderIcon. A palette change runs renderIcon again, and the kept name is what lets the
 * pixmap be drawn anew in the new colour. The button does not depend on the content: it starts
 * hidden until setButton gives it a text.
 */
#include "components/EmptyState.hpp"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/Icons.hpp"
#include "components/Theme.hpp"

namespace zelto {

EmptyState::EmptyState(QWidget* parent) : QWidget(parent) {
  icon_ = new QLabel(this);
  icon_->setAlignment(Qt::AlignCenter);
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  title_->setFont(Theme::font(FontRole::title2));
  description_ = new QLabel(this);
  description_->setTextFormat(Qt::PlainText);
  description_->setAlignment(Qt::AlignCenter);
  description_->setWordWrap(true);
  button_ = new QPushButton(this);
  // Otherwise Return in a dialog could press it without its having the focus.
  button_->setAutoDefault(false);
  button_->hide();
  connect(button_, &QPushButton::clicked, this, &EmptyState::buttonClicked);

  auto* col = new QVBoxLayout(this);
  col->addStretch(1);
  col->addWidget(icon_, 0, Qt::AlignHCenter);
  col->addSpacing(6);
  col->addWidget(title_, 0, Qt::AlignHCenter);
  col->addWidget(description_, 0, Qt::AlignHCenter);
  col->addSpacing(10);
  col->addWidget(button_, 0, Qt::AlignHCenter);
  col->addStretch(1);
  col->setSpacing(4);
}

void EmptyState::setContent(const QString& symbol, const QString& title, const QString& description,
                            int descriptionMaxWidth) {
  symbol_ = symbol;
  icon_->setProperty(Icons::symbolProperty, symbol);
  title_->setText(title);
  description_->setText(description);
  // A fixed width, so that the wrapped height is computed for it.
  description_->setFixedWidth(std::min(
      descriptionMaxWidth, description_->fontMetrics().horizontalAdvance(description) + 8));
  // Needs the width set just above. With the limit at 360, a 200 px text gets 208 and a 900 px
  // text gets 360 and wraps.
  description_->setFixedHeight(description_->heightForWidth(description_->width()));
  description_->setVisible(!description.isEmpty());
  renderIcon();
}

void EmptyState::setButton(const QString& text) {
  button_->setText(text);
  button_->setVisible(!text.isEmpty());
}

void EmptyState::renderIcon() {
  if (symbol_.isEmpty()) return;  // no content yet
  QPalette p = palette();
  icon_->setPixmap(
      Icons::pixmap(symbol_, 44, Theme::color(ColorRole::secondary, p), devicePixelRatioF()));
  // Only the label's own palette is set, so this widget gets no PaletteChange from it and
  // changeEvent does not loop.
  QPalette secondary = description_->palette();
  secondary.setColor(QPalette::WindowText, Theme::color(ColorRole::secondary, p));
  description_->setPalette(secondary);
}

void EmptyState::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange) renderIcon();
  QWidget::changeEvent(e);
}

}  // namespace zelto
