// A value with a caption and up and down buttons. Only a user's step emits; setValue shows a
// value as it is, out of range or not, so that a refresh never writes a value back.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>

class QLabel;
class QToolButton;

namespace zelto {

class Stepper : public QWidget {
  Q_OBJECT
 public:
  Stepper(int64_t minimum, int64_t maximum, QWidget* parent = nullptr);

  // The caption for a value, e.g. "16 per download"; the default shows the number alone.
  void setCaption(std::function<QString(int64_t)> caption);
  // The accessible name; the accessible value is the number alone.
  void setAccessibleLabel(const QString& name);
  // Silent and unclamped.
  void setValue(int64_t value);
  int64_t value() const { return value_; }
  int64_t minimum() const { return minimum_; }
  int64_t maximum() const { return maximum_; }

  QLabel* captionLabel() const { return label_; }
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }

  // Steps as a press of the button would: by one, never past a bound, and only when enabled.
  void stepUp() { step(1); }
  void stepDown() { step(-1); }

 Q_SIGNALS:
  void valueChanged(qint64 value);

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void step(int64_t delta);
  void show();

  int64_t minimum_;
  int64_t maximum_;
  int64_t value_;
  std::function<QString(int64_t)> caption_;
  QStringList measured_;  // the bounds' captions and the font the width was measured for
  int boundsWidth_ = 0;
  QLabel* label_;
  QToolButton* up_;
  QToolButton* down_;
};

}  // namespace zelto
