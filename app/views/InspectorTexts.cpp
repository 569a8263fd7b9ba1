/*
 * Turns a download's present state into the strings and flags that the inspector puts on screen.
 * The functions keep no state and touch no widgets: each reads its arguments and returns fresh
 * values, so a caller can run them on every refresh and compare the results. Text goes through
 * tr() and the default locale, while byte counts, rates and durations are left to ByteFormat.
 */
#include "views/InspectorTexts.hpp"

#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <cmath>

#include "base/ByteFormat.hpp"
#include "manager/DownloadItem.hpp"
#include "manager/TorrentSource.hpp"
#include "services/AppModel.hpp"
#include "services/DownloadFilter.hpp"
#include "views/DateTexts.hpp"

namespace zelto::InspectorTexts {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// NaN and both infinities give 0, so a fraction that cannot be computed shows as no progress; even
// positive infinity does not become 1.
double clamped(double f) {
  return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

// Uploaded over received bytes with two decimals: 500 sent and 2000 received give "0.25". With
// nothing received yet it is "0.00" instead of a division by zero.
QString ratio(const DownloadItem& item) {
  double r = item.receivedBytes() > 0 ? static_cast<double>(item.uploadedBytes()) /
                                            static_cast<double>(item.receivedBytes())
                                      : 0.0;
  return QString::number(r, 'f', 2);
}

}  // namespace

QString sourceHost(const Url& url) {
  if (!TorrentSource::isTorrentSource(url)) return q(url.host());
  if (url.scheme() != "magnet") return QObject::tr("BitTorrent");
  for (const auto& item : url.queryItems()) {
    // A tracker that does not parse, or parses without a host, is passed over for the next one; if
    // none is left, the fallback below applies.
    if (item.name != "tr" || !item.value) continue;
    if (auto tracker = Url::parse(*item.value); tracker && !tracker->host().empty()) {
      return q(tracker->host());
    }
  }
  return QObject::tr("BitTorrent");
}

QString percentOneDigit(double fraction) {
  QLocale locale;
  // Rounded here, before formatting, so that ties follow nearbyint()'s default rounding: 0.0625 is
  // 62.5 tenths, becomes 62 and reads "6.2%".
  double tenths = std::nearbyint(clamped(fraction) * 1000.0);
  return locale.toString(tenths / 10.0, 'f', 1) + locale.percent();
}

QString dateText(const Date& date) {
  QLocale locale;
  // Seconds become whole milliseconds by rounding, and QDateTime then gives the date and time in
  // the local time zone.
  QDateTime t = QDateTime::fromMSecsSinceEpoch(std::llround(date.sinceUnixEpoch() * 1000.0));
  return DateTexts::mediumDate(locale, t.date()) + QStringLiteral(", ") +
         DateTexts::shortTime(locale, t.time());
}

QString headerSymbol(const DownloadItem& item) {
  FileKind kind = item.isTorrent() ? FileKind::torrents : FileKinds::fromFilename(item.filename());
  return q(DownloadFilter::ofKind(kind).symbol());
}

// Labels, order and dimming depend on isTorrent() alone; what changes during a transfer is the
// values. A figure that does not apply, such as the speed of an inactive download, becomes "--"
// and its row stays, so a grid can keep its labels from one refresh to the next.
std::vector<Row> statistics(const DownloadItem& item, double average) {
  const QString none = QStringLiteral("--");
  std::vector<Row> rows;
  rows.push_back({QObject::tr("Downloaded"), q(ByteFormat::size(item.receivedBytes()))});
  rows.push_back({QObject::tr("Size"), item.totalBytes() ? q(ByteFormat::size(*item.totalBytes()))
                                                         : QObject::tr("Unknown")});
  rows.push_back({QObject::tr("Progress"), percentOneDigit(item.fraction())});
  rows.push_back(
      {QObject::tr("Speed"), item.isActive() ? q(ByteFormat::rate(item.bytesPerSecond())) : none});
  rows.push_back({QObject::tr("Average"), q(ByteFormat::rate(average))});
  auto eta = item.eta();
  rows.push_back(
      {QObject::tr("ETA"), item.isActive() && eta ? q(ByteFormat::duration(*eta)) : none});
  if (item.isTorrent()) {
    rows.push_back({QObject::tr("Uploaded"), q(ByteFormat::size(item.uploadedBytes())), true});
    rows.push_back({QObject::tr("Ratio"), ratio(item), true});
    rows.push_back({QObject::tr("Peers"), QString::number(item.peers())});
    rows.push_back({QObject::tr("Seeds"), QString::number(item.seeds())});
  } else {
    // A limit of zero or less means there is none to show, so the item's own connection count
    // stands in: 3 active of 8 reads "3/8".
    int64_t limit = item.connectionLimit() > 0 ? item.connectionLimit() : item.connections();
    rows.push_back({QObject::tr("Connections"), QString::number(item.activeConnections()) +
                                                    QLatin1Char('/') + QString::number(limit)});
    rows.push_back({QObject::tr("Segments"), QString::number(item.segments().size())});
  }
  rows.push_back({QObject::tr("Added"), dateText(item.addedAt())});
  rows.push_back(
      {QObject::tr("Completed"), item.completedAt() ? dateText(*item.completedAt()) : none});
  return rows;
}

// Unlike the speed in statistics(), the rates of an inactive torrent are shown as a rate of 0, not
// as "--".
std::vector<Row> swarm(const DownloadItem& item) {
  bool on = item.isActive();
  return {
      {QObject::tr("Peers"), QString::number(item.peers())},
      {QObject::tr("Seeds"), QString::number(item.seeds())},
      {QObject::tr("Download"), q(ByteFormat::rate(on ? item.bytesPerSecond() : 0))},
      {QObject::tr("Upload"), q(ByteFormat::rate(on ? item.uploadBytesPerSecond() : 0)), true},
      {QObject::tr("Uploaded"), q(ByteFormat::size(item.uploadedBytes())), true},
      {QObject::tr("Share ratio"), ratio(item), true},
  };
}

QString uploadLimitText(int64_t limitKB) {
  if (limitKB == 0) return QObject::tr("Uploading disabled");
  return QObject::tr("Upload capped at %1 KB/s").arg(limitKB);
}

std::vector<SegmentRow> segmentRows(const std::vector<SegmentSnapshot>& segments, bool itemActive,
                                    bool hasMirrors) {
  std::vector<SegmentSnapshot> sorted = segments;
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const SegmentSnapshot& a, const SegmentSnapshot& b) { return a.start < b.start; });
  QLocale locale;
  std::vector<SegmentRow> rows;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& s = sorted[i];
    SegmentRow r;
    r.start = s.start;
    // Both ends are inclusive and current is the next byte to fetch: start 0, end 99 and current
    // 50 give a length of 100, 50 done and a fraction of 0.5; current 100 is finished. An end
    // before the start means an unknown length, which leaves the fraction at 0 and the segment
    // unfinished.
    bool known = s.end >= s.start;
    int64_t done = s.current - s.start;
    if (known) {
      int64_t length = s.end - s.start + 1;
      r.fraction = std::min(
          1.0, static_cast<double>(std::max<int64_t>(done, 0)) / static_cast<double>(length));
    }
    bool finished = known && done >= 0 && done >= s.end - s.start + 1;
    // A segment still marked active counts as waiting when the item itself is not active, and as
    // done once its bytes are complete.
    r.running = s.active && itemActive && !finished;
    r.state = finished    ? QObject::tr("Done")
              : r.running ? QObject::tr("Active")
                          : QObject::tr("Waiting");
    r.number = QString::number(i + 1);
    QString from = q(ByteFormat::size(s.start));
    r.range = from + QStringLiteral(" - ") +
              (s.end < 0 ? QObject::tr("Unknown") : q(ByteFormat::size(s.end)));
    r.percent = locale.toString(static_cast<qlonglong>(std::nearbyint(r.fraction * 100))) +
                locale.percent();
    if (hasMirrors) {
      r.source = s.source == 0 ? QObject::tr("Primary") : QObject::tr("Mirror %1").arg(s.source);
    }
    // Each arg() call fills the lowest numbered places still open, so the calls must stay in the
    // order of %1 to %6. The last place takes the source, or nothing without mirrors.
    r.accessible =
        QObject::tr("Segment %1, %2 to %3, %4 percent, %5%6")
            .arg(i + 1)
            .arg(from, s.end < 0 ? QObject::tr("unknown") : q(ByteFormat::size(s.end)))
            .arg(static_cast<qlonglong>(r.fraction * 100))
            .arg(r.state, hasMirrors ? QObject::tr(", source %1").arg(s.source) : QString());
    rows.push_back(r);
  }
  return rows;
}

Actions actions(const DownloadItem& item, const AppModel& model) {
  Actions a;
  DownloadStatus s = item.status();
  // A queued download can be paused though it is not active yet. A completed or failed one gets
  // the "Resume" title with the button disabled; failure has its own retry button.
  bool pause = item.isActive() || s == DownloadStatus::queued;
  a.toggleTitle = pause ? QObject::tr("Pause") : QObject::tr("Resume");
  a.toggleSymbol = pause ? QStringLiteral("pause") : QStringLiteral("play");
  a.toggleEnabled = s != DownloadStatus::completed && s != DownloadStatus::failed;
  a.retryEnabled = s == DownloadStatus::failed;
  a.openEnabled = s == DownloadStatus::completed && item.destination().has_value();
  // Switches the whole bar off while this item is being deleted or the application is shutting
  // down, whatever the single flags say.
  a.barEnabled = !model.deleting().count(item.id()) && !model.isTerminating();
  return a;
}

}  // namespace zelto::InspectorTexts
