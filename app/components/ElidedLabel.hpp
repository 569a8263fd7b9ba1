// One line of outside text, shortened in the middle to the label's width so that the start and
// the extension stay; the tooltip holds the whole text, escaped.
#pragma once

#include <QWidget>

namespace zelto {

class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& fullText() const { return text_; }
  // What is painted at the current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

}  // namespace zelto
