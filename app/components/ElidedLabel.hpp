// One line of outside text (a path, a name) cut in the middle to its width; the tooltip holds
// the whole text, as plain text.
#pragma once

#include <QString>
#include <QWidget>

namespace zelto {

class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& fullText() const { return text_; }
  // What is drawn at the current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

// A tooltip that shows outside text literally (Qt would take markup-like text as rich text) and
// on the lines it has, unwrapped.
QString plainToolTip(const QString& text);

}  // namespace zelto
