// What the inspector shows of one download, as plain values: the source line, the percent and
// date texts, the statistics, the segment rows, the swarm figures and the action bar's state.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "base/Date.hpp"
#include "base/Url.hpp"
#include "engine/TransferTypes.hpp"

namespace zelto {

class AppModel;
class DownloadItem;

namespace InspectorTexts {

// The host of an HTTP source; for a magnet, the host of its first "tr" with one; otherwise
// "BitTorrent".
QString sourceHost(const Url& url);
// One fraction digit, halves to even, in the locale: "42.4%".
QString percentOneDigit(double fraction);
// The locale's long date without the weekday, months abbreviated, then the short time:
// "Dec 18, 2026, 9:41 PM".
QString dateText(const Date& date);
// The header's symbol name: the torrent symbol for any torrent, else by the file's kind.
QString headerSymbol(const DownloadItem& item);

struct Row {
  QString label;
  QString value;
  bool secondary = false;  // the whole row dimmed
  bool operator==(const Row&) const = default;
};
// "Transfer": 10 rows for an HTTP download, 12 for a torrent.
std::vector<Row> statistics(const DownloadItem& item, double average);
// "Swarm": six rows.
std::vector<Row> swarm(const DownloadItem& item);
QString uploadLimitText(int64_t limitKB);

struct SegmentRow {
  int64_t start = 0;  // the row's identity
  QString number;
  QString range;
  QString percent;
  double fraction = 0;
  QString state;  // "Done", "Active", "Waiting"
  bool running = false;
  QString source;  // empty without mirrors
  QString accessible;
  bool operator==(const SegmentRow&) const = default;
};
// Sorted by start (stable), numbered from 1.
std::vector<SegmentRow> segmentRows(const std::vector<SegmentSnapshot>& segments, bool itemActive,
                                    bool hasMirrors);

struct Actions {
  QString toggleTitle;
  QString toggleSymbol;
  bool toggleEnabled = false;
  bool retryEnabled = false;
  bool openEnabled = false;
  bool barEnabled = false;
  bool operator==(const Actions&) const = default;
};
Actions actions(const DownloadItem& item, const AppModel& model);

}  // namespace InspectorTexts
}  // namespace zelto
