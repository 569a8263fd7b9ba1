// A download's state as a coloured dot and its word, optionally on a tinted capsule. One
// painter serves the table's delegate and the widget.
#pragma once

#include <QFont>
#include <QPalette>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include "components/Theme.hpp"
#include "manager/DownloadStatus.hpp"

class QPainter;

namespace zelto {

struct StatusStyle {
  QString label;
  ColorRole colour;
};
StatusStyle statusStyle(DownloadStatus status);

namespace StatusPill {
inline constexpr int dot = 5;
inline constexpr int spacing = 5;
inline constexpr int padX = 7;
inline constexpr int padY = 3;
QSize sizeHint(const QFont& font, DownloadStatus status, bool pill);
// Draws at the left of `rect`, centred vertically; the text is elided to the rect.
void paint(QPainter& p, const QRect& rect, const QFont& font, DownloadStatus status, bool pill,
           const QPalette& palette, const QColor& textColour);
}  // namespace StatusPill

class StatusPillWidget : public QWidget {
 public:
  StatusPillWidget(DownloadStatus status, bool pill, QWidget* parent = nullptr);
  void setStatus(DownloadStatus status);
  DownloadStatus status() const { return status_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  DownloadStatus status_;
  bool pill_;
};

}  // namespace zelto
