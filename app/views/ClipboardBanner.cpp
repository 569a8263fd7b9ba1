/*
 * Shows how many links the clipboard offers and takes the user's answer. The model's clipboard
 * holds the links and the banner keeps no copy: refresh() reads the count at construction and
 * after each change, and sets both text and visibility. Both buttons end in dismiss(), which
 * empties the offer.
 */
#include "views/ClipboardBanner.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "bridge/AppModelQt.hpp"
#include "components/Icons.hpp"
#include "components/PaletteFollow.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"

namespace zelto {

QString ClipboardBanner::messageText(size_t n) {
  return tr("%1 %2 copied")
      .arg(QString::number(static_cast<qulonglong>(n)), n == 1 ? tr("link") : tr("links"));
}

ClipboardBanner::ClipboardBanner(AppModelQt& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("clipboardBanner"));
  setAccessibleName(tr("Links found on the clipboard"));
  setFont(Theme::font(FontRole::callout));
  // Ignoring the width hint lets the window become narrower than the banner's text and buttons
  // would like.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

  auto* icon = new QLabel(this);
  icon->setProperty(Icons::symbolProperty, QStringLiteral("doc.on.clipboard"));
  followPalette(icon, [icon] {
    icon->setPixmap(Icons::pixmap(QStringLiteral("doc.on.clipboard"), 16,
                                  Theme::color(ColorRole::secondary), icon->devicePixelRatioF()));
  });
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("clipboardMessage"));
  message_->setTextFormat(Qt::PlainText);
  review_ = new QPushButton(tr("Review"), this);
  dismiss_ = new QPushButton(tr("Dismiss"), this);
  // Return in the table must not press a banner button.
  review_->setAutoDefault(false);
  dismiss_->setAutoDefault(false);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(10);
  row->addWidget(icon);
  row->addWidget(message_);
  row->addStretch(1);
  row->addWidget(review_);
  row->addWidget(dismiss_);

  connect(review_, &QPushButton::clicked, this, &ClipboardBanner::review);
  connect(dismiss_, &QPushButton::clicked, this, &ClipboardBanner::dismiss);
  connect(&bridge_, &AppModelQt::clipboardLinksChanged, this, &ClipboardBanner::refresh);
  // Links may have been offered before this banner existed, and no signal will come for those.
  refresh();
}

void ClipboardBanner::refresh() {
  const size_t n = bridge_.model().clipboard().links().size();
  // At zero the old text stays, since the strip is hidden anyway.
  if (n > 0) message_->setText(messageText(n));
  setVisible(n > 0);
}

void ClipboardBanner::review() {
  AppModel& m = bridge_.model();
  QStringList lines;
  // The links are gathered as one text, a link per line, before dismiss() empties the list they
  // come from.
  for (const Url& link : m.clipboard().links()) lines << QString::fromStdString(link.text());
  // The model refuses while quitting or while a request is pending; the links go either way.
  m.showGrabber(lines.join(QLatin1Char('\n')).toStdString());
  dismiss();
}

void ClipboardBanner::dismiss() {
  bridge_.model().clipboard().setLinks({});
  // Called directly, so hiding does not depend on a change signal from the clipboard.
  refresh();
}

void ClipboardBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::color(ColorRole::barMaterial, palette()));
  // The divider lies inside the bottom edge: with a height of 40 and a hairline of 0.5 it covers
  // 39.5 to 40.
  const qreal px = Theme::hairline(devicePixelRatioF());
  p.fillRect(QRectF(0, height() - px, width(), px), Theme::color(ColorRole::divider, palette()));
}

}  // namespace zelto
