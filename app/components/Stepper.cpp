/*
 * Draws one number as a caption beside two small arrow buttons. A click goes through step(), which
 * clamps, redraws and then emits; a new value, caption function or font goes straight to show(),
 * which redraws without emitting. show() derives the caption, the widths, the accessible texts and
 * the button states from value_, so code that changes value_ has to call it afterwards.
 */
#include "components/Stepper.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace zelto {

Stepper::Stepper(int64_t minimum, int64_t maximum, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      value_(minimum),
      caption_([](int64_t v) { return QString::number(v); }),
      label_(new QLabel(this)),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)) {
  // Plain, so that a caption holding "<b>" is shown as typed instead of being read as markup.
  label_->setTextFormat(Qt::PlainText);
  for (auto* b : {up_, down_}) {
    b->setAutoRaise(false);
    b->setFocusPolicy(Qt::TabFocus);
    b->setFixedSize(18, 11);
    b->setIconSize(QSize(7, 7));
  }
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  up_->setAccessibleName(tr("Increment"));
  down_->setAccessibleName(tr("Decrement"));
  auto* buttons = new QVBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  buttons->addWidget(up_);
  buttons->addWidget(down_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(label_);
  row->addLayout(buttons);
  row->addStretch(1);
  connect(up_, &QToolButton::clicked, this, [this] { step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
  show();
}

void Stepper::setCaption(std::function<QString(int64_t)> caption) {
  caption_ = std::move(caption);
  show();
}

void Stepper::setAccessibleLabel(const QString& name) {
  setAccessibleName(name);
  label_->setAccessibleName(name);
}

void Stepper::setValue(int64_t value) {
  value_ = value;
  show();
}

void Stepper::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::FontChange) show();
}

void Stepper::step(int64_t delta) {
  if (!isEnabled()) return;
  // Clamping also brings back a value set out of range: at 150 with a maximum of 100, a step down
  // gives 100, not 149.
  int64_t next = std::clamp(value_ + delta, minimum_, maximum_);
  if (next == value_) return;
  value_ = next;
  show();
  // Last, so that a slot finds value() and the caption already updated.
  Q_EMIT valueChanged(value_);
}

// Hides QWidget::show() within this class: it refreshes the contents and does not make the widget
// visible.
void Stepper::show() {
  // As wide as the widest caption the steps reach, so the buttons stay put when a digit goes;
  // measured as the label measures itself, again only when the bounds' texts or the font change.
  const QStringList bounds = {caption_(minimum_), caption_(maximum_), label_->font().key()};
  if (bounds != measured_) {
    measured_ = bounds;
    boundsWidth_ = 0;
    // Two, as the third entry is the font key, there for the comparison alone.
    for (int i = 0; i < 2; ++i) {
      label_->setText(bounds[i]);
      boundsWidth_ = std::max(boundsWidth_, label_->sizeHint().width());
    }
  }
  label_->setText(caption_(value_));
  label_->setMinimumWidth(std::max(boundsWidth_, label_->sizeHint().width()));
  setAccessibleDescription(QString::number(value_));
  label_->setAccessibleDescription(QString::number(value_));
  up_->setEnabled(value_ < maximum_);
  down_->setEnabled(value_ > minimum_);
}

}  // namespace zelto
