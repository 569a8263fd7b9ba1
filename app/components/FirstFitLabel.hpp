// A label that shows the first of its candidate texts that fits its width, else the last one
// (which it shows even when that does not fit either). Plain text only.
#pragma once

#include <QLabel>
#include <QStringList>

namespace zelto {

class FirstFitLabel : public QLabel {
 public:
  explicit FirstFitLabel(QWidget* parent = nullptr);
  // Longest first; an equal list changes nothing.
  void setCandidates(const QStringList& candidates);
  const QStringList& candidates() const { return candidates_; }
  QString currentText() const { return text(); }

  QSize sizeHint() const override;
  // The last candidate's width: the layout never squeezes the label below it.
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  int textWidth(const QString& s) const;
  void choose();
  QStringList candidates_;
};

}  // namespace zelto
