// Paints all eight cells of a download row from the model's roles: the texts from DisplayRole,
// the symbol, the small segment bar and the bare status pill from their value roles, the second
// speed line of a downloading torrent. Text is always drawn as plain text.
#pragma once

#include <QStyledItemDelegate>

namespace zelto {

class AnimationClock;
class MotionPreference;

class DownloadRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  DownloadRowDelegate(AnimationClock& clock, MotionPreference& motion, QObject* parent = nullptr);
  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Paints counted, for the idle tests and the benchmark.
  int paints() const { return paints_; }
  bool reduceMotion() const;
  // The width a text column needs to show each of `texts` whole in `font`, padding included.
  static int textColumnWidth(const QFont& font, const QStringList& texts);

 private:
  AnimationClock& clock_;
  MotionPreference& motion_;
  mutable int paints_ = 0;
};

}  // namespace zelto
