// Selectable outside text that wraps anywhere, also inside an unbroken URL, and copies exactly
// the text: a word-wrapped label cannot break a URL, and zero-width spaces would be copied.
#pragma once

#include <QTextEdit>

namespace zelto {

class WrapText : public QTextEdit {
  Q_OBJECT
 public:
  explicit WrapText(QWidget* parent = nullptr);
  void setText(const QString& text);  // plain text only
  QString text() const { return toPlainText(); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
};

}  // namespace zelto
