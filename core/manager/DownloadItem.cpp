/*
 * Moves a download between its saved record and its live form, and derives progress and remaining
 * time from the live values. The constructor and record() must cover the same fields, since one
 * left out of either is lost over a restart.
 */
#include "manager/DownloadItem.hpp"

#include <algorithm>

#include "manager/TorrentSource.hpp"

namespace zelto {

// Speeds, connection counts, peers and segments are not part of the record, except for the average
// speed; they start from their defaults in the class.
DownloadItem::DownloadItem(const DownloadRecord& r)
    : id_(r.id),
      url_(r.url),
      mirrors_(r.mirrors),
      directory_(r.directory),
      connections_(r.connections),
      filename_(r.filename),
      destination_(r.destination),
      status_(r.status),
      totalBytes_(r.totalBytes),
      receivedBytes_(r.receivedBytes),
      averageBytesPerSecond_(r.averageBytesPerSecond),
      errorMessage_(r.errorMessage),
      addedAt_(r.addedAt),
      completedAt_(r.completedAt),
      expectedSHA256_(r.expectedSHA256),
      headers_(r.headers.value_or(Headers{})) {}

DownloadRecord DownloadItem::record() const {
  DownloadRecord r;
  r.id = id_;
  r.url = url_;
  r.mirrors = mirrors_;
  r.directory = directory_;
  r.connections = connections_;
  r.filename = filename_;
  r.destination = destination_;
  r.status = status_;
  r.totalBytes = totalBytes_;
  r.receivedBytes = receivedBytes_;
  r.averageBytesPerSecond = averageBytesPerSecond_;
  r.errorMessage = errorMessage_;
  r.addedAt = addedAt_;
  r.completedAt = completedAt_;
  r.expectedSHA256 = expectedSHA256_;
  if (!headers_.empty()) r.headers = headers_;
  return r;
}

double DownloadItem::fraction() const {
  if (status_ == DownloadStatus::completed) return 1.0;
  // An unknown or zero total reads as no progress until the status becomes completed.
  if (!totalBytes_ || *totalBytes_ < 1) return 0.0;
  // More bytes than the stated total still give 1.0: 120 of 100 is capped.
  return std::min(static_cast<double>(receivedBytes_) / static_cast<double>(*totalBytes_), 1.0);
}

std::optional<double> DownloadItem::eta() const {
  // Written as a negated comparison so that a NaN speed also yields no estimate; a nearly stalled
  // transfer gives none either.
  if (status_ != DownloadStatus::downloading || !totalBytes_ || !(bytesPerSecond_ > 1.0)) {
    return std::nullopt;
  }
  // In double: totals near the 64-bit limit must not overflow.
  double left =
      std::max(static_cast<double>(*totalBytes_) - static_cast<double>(receivedBytes_), 0.0);
  // With 1000 bytes in total, 400 received and 200 per second this is 3 seconds. A count past the
  // total gives 0.
  return left / bytesPerSecond_;
}

bool DownloadItem::isTorrent() const {
  return TorrentSource::isTorrentSource(url_);
}

}  // namespace zelto
