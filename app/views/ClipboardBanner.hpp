// The strip above the list while the clipboard watcher offers links: how many, and "Review"
// (the add-links sheet with them) or "Dismiss". Either empties the offer, and the strip hides.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace zelto {

class AppModelQt;

class ClipboardBanner : public QWidget {
  Q_OBJECT
 public:
  explicit ClipboardBanner(AppModelQt& bridge, QWidget* parent = nullptr);

  QLabel* message() const { return message_; }
  QPushButton* reviewButton() const { return review_; }
  QPushButton* dismissButton() const { return dismiss_; }

  // "1 link copied", "3 links copied".
  static QString messageText(size_t n);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  void review();
  void dismiss();

  AppModelQt& bridge_;
  QLabel* message_;
  QPushButton* review_;
  QPushButton* dismiss_;
};

}  // namespace zelto
