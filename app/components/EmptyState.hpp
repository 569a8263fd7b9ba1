// A centred placeholder for empty content: a symbol, a title, a description at most a given
// width, and an optional button.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace zelto {

class EmptyState : public QWidget {
  Q_OBJECT
 public:
  explicit EmptyState(QWidget* parent = nullptr);
  // Texts are plain: a title may carry a user's search text.
  void setContent(const QString& symbol, const QString& title, const QString& description,
                  int descriptionMaxWidth = 360);
  // An empty text hides the button.
  void setButton(const QString& text);

  QLabel* iconLabel() const { return icon_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* descriptionLabel() const { return description_; }
  QPushButton* button() const { return button_; }

 signals:
  void buttonClicked();

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void renderIcon();
  QString symbol_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* description_;
  QPushButton* button_;
};

}  // namespace zelto
