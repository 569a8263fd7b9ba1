/*
 * Draws a fixed-height bar with the download counts, the current speed and a sparkline of the
 * total rate. texts() derives the strings from a manager without touching the widget, and
 * refresh() puts them into the labels. The texts follow changes to the list, the totals or an
 * item's status, while the sparkline is refilled separately, when the history takes a new sample.
 */
#include "views/StatusBarView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "base/ByteFormat.hpp"
#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/FirstFitLabel.hpp"
#include "components/PaletteFollow.hpp"
#include "components/Sparkline.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"

namespace zelto {

namespace {

QString rateText(double bytesPerSecond) {
  return QString::fromStdString(ByteFormat::rate(bytesPerSecond));
}

}  // namespace

// The short text counts the whole list, the long one only three groups: 2 active, 1 queued and 3
// completed beside one failed download give "7 downloads" as the short form. The upload speed
// appears only while at least one torrent is active.
StatusBarView::Texts StatusBarView::texts(const DownloadManager& manager) {
  qlonglong queued = 0, completed = 0;
  bool torrentRunning = false;
  const auto items = manager.items();
  for (const auto& item : items) {
    if (item->status() == DownloadStatus::queued) ++queued;
    if (item->status() == DownloadStatus::completed) ++completed;
    if (!torrentRunning && item->isActive() && item->isTorrent()) torrentRunning = true;
  }
  const QString down = rateText(manager.totalBytesPerSecond());
  Texts t;
  t.counts = tr("%1 active · %2 queued · %3 completed")
                 .arg(QString::number(static_cast<qlonglong>(manager.activeCount())),
                      QString::number(queued), QString::number(completed));
  t.shortCounts = tr("%n downloads", nullptr, static_cast<int>(items.size()));
  t.rate = torrentRunning
               ? tr("down %1  up %2").arg(down, rateText(manager.totalUploadBytesPerSecond()))
               : down;
  return t;
}

StatusBarView::StatusBarView(AppModelQt& bridge, RefreshPulse& pulse, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("statusBar"));
  setFixedHeight(barHeight);
  // Ignored across, so that long texts cannot force the window to stay wide; the counts switch to
  // their short form instead.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFont(Theme::font(FontRole::caption));

  counts_ = new FirstFitLabel(this);
  counts_->setObjectName(QStringLiteral("statusCounts"));
  rate_ = new QLabel(this);
  rate_->setObjectName(QStringLiteral("statusRate"));
  rate_->setTextFormat(Qt::PlainText);
  // Only the texts: the bar's own palette stays, for its material and its divider.
  for (QLabel* l : {static_cast<QLabel*>(counts_), rate_}) tintText(l, ColorRole::secondary);
  sparkline_ = new SparklineWidget(this);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(12);
  row->addWidget(counts_, 0, Qt::AlignVCenter);
  // Takes up the spare width, which keeps the speed and the sparkline at the right edge.
  row->addSpacerItem(new QSpacerItem(4, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  row->addWidget(rate_, 0, Qt::AlignVCenter);
  row->addWidget(sparkline_, 0, Qt::AlignVCenter);

  constexpr FieldMask statusBit = DownloadItem::bit(DownloadItem::Field::status);
  connect(&bridge_, &AppModelQt::flushed, this, [this](const ChangeSet& c) {
    if (c.listChanged) refresh();
  });
  connect(&pulse, &RefreshPulse::refresh, this, [this](const ChangeSet& c) {
    // The totals matter for the speed, a status for the counts. Other item fields do not appear in
    // the bar, so their changes alone cause no work.
    bool hit = c.listChanged || c.totalsChanged;
    for (const auto& [id, mask] : c.items) hit = hit || (mask & statusBit);
    if (hit) refresh();
  });
  connect(&bridge_, &AppModelQt::historySampled, this, &StatusBarView::refreshHistory);
  // The signals report only later changes, so the first contents are filled in here.
  refresh();
  refreshHistory();
}

void StatusBarView::refresh() {
  const Texts t = texts(bridge_.model().manager());
  // In order of preference: the full counts first, the short text as the fallback.
  counts_->setCandidates({t.counts, t.shortCounts});
  if (rate_->text() != t.rate) rate_->setText(t.rate);
}

// Passes on the whole series each time, and only its bytesPerSecond values; upload rates are not
// part of the sparkline.
void StatusBarView::refreshHistory() {
  const auto& total = bridge_.model().history().total();
  std::vector<double> rates;
  rates.reserve(total.size());
  for (const auto& s : total) rates.push_back(s.bytesPerSecond);
  sparkline_->setRates(std::move(rates));
}

// The divider goes over the top edge after the background, which would otherwise cover it. Both
// colours are looked up from the palette at each paint, so a new palette shows with the next
// repaint.
void StatusBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::color(ColorRole::barMaterial, palette()));
  const qreal px = Theme::hairline(devicePixelRatioF());
  p.fillRect(QRectF(0, 0, width(), px), Theme::color(ColorRole::divider, palette()));
}

}  // namespace zelto
