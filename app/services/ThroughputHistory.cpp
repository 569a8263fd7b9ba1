/*
 * Records transfer rates over time, for all downloads together and for single ones, and derives
 * averages. sample extends the series through appended, which also discards old and surplus
 * points, and adds to the running totals that average divides. Entries of downloads no longer
 * listed are removed on the way, so the maps do not outgrow the list.
 */
#include "services/ThroughputHistory.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "manager/DownloadManager.hpp"

namespace zelto {

namespace {
double sanitized(double rate) {
  return std::isfinite(rate) && rate >= 0 ? rate : 0;
}
}  // namespace

std::vector<ThroughputSample> ThroughputHistory::appended(std::vector<ThroughputSample> series,
                                                          double rate, double uploadRate,
                                                          Date now) {
  series.push_back({now, sanitized(rate), sanitized(uploadRate)});
  // A NaN age fails the comparison and is dropped with the old ones.
  std::erase_if(series, [&](const ThroughputSample& s) {
    double age = now.sinceReferenceDate - s.date.sinceReferenceDate;
    return !(age < windowSeconds);
  });
  if (series.size() > maxSamples) series.erase(series.begin(), series.end() - maxSamples);
  return series;
}

void ThroughputHistory::sample(const DownloadManager& manager, Date now) {
  auto batch = c_.batch();
  double dt = 1.0;
  // The seconds this sample stands for: 1 for the first, 0 if the clock went back, at most 2. A
  // 60-second gap thus counts as 2 instead of crediting the current rate to all of it.
  if (lastSample_) {
    double d = now.sinceReferenceDate - lastSample_->sinceReferenceDate;
    dt = (std::isnan(d) || d < 0) ? 0 : std::min(d, 2.0);
  }
  c_.assign(lastSample_, std::optional<Date>(now), Field::lastSample);

  total_ = appended(std::move(total_), manager.totalBytesPerSecond(),
                    manager.totalUploadBytesPerSecond(), now);
  c_.mark(Field::total);

  std::set<Uuid> listed;
  for (const auto& item : manager.items()) listed.insert(item->id());
  std::erase_if(items_, [&](const auto& e) { return !listed.count(e.first); });
  std::erase_if(totals_, [&](const auto& e) { return !listed.count(e.first); });

  for (const auto& item : manager.items()) {
    const bool active = item->isActive();
    auto series = items_.find(item->id());
    // A download that was never active here gets no series; one that was goes on with zeros, so
    // its series shows the stop.
    if (!active && series == items_.end()) continue;
    double rate = active ? item->bytesPerSecond() : 0;
    if (!(rate >= 0)) rate = 0;
    double upload = active ? item->uploadBytesPerSecond() : 0;
    auto& s = items_[item->id()];
    s = appended(std::move(s), rate, upload, now);
    if (active) {
      auto& t = totals_[item->id()];
      // Only active time counts, so pauses do not lower the average: 100 bytes/s for 1 s, then 300
      // for 2 s, gives 700 / 3, about 233.
      t.bytes += dt * rate;
      t.seconds += dt;
    }
  }
  c_.mark(Field::items);
  c_.mark(Field::totals);
}

std::vector<ThroughputSample> ThroughputHistory::samples(const DownloadItem& item) const {
  auto it = items_.find(item.id());
  return it == items_.end() ? std::vector<ThroughputSample>{} : it->second;
}

double ThroughputHistory::average(const DownloadItem& item) const {
  if (item.status() == DownloadStatus::completed) return item.averageBytesPerSecond();
  auto it = totals_.find(item.id());
  // The seconds can still be 0 when the clock has not advanced; the item's own figure is used
  // then.
  if (it != totals_.end() && it->second.seconds > 0) return it->second.bytes / it->second.seconds;
  return item.averageBytesPerSecond();
}

}  // namespace zelto
