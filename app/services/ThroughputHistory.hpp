// Per-second speed samples of the last 120 seconds, in total and per download, with each
// download's average rate over the seconds it was active. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/Observable.hpp"
#include "base/Uuid.hpp"

namespace zelto {

class DownloadItem;
class DownloadManager;

struct ThroughputSample {
  Date date;
  double bytesPerSecond = 0;        // finite, never negative
  double uploadBytesPerSecond = 0;  // finite, never negative
  bool operator==(const ThroughputSample&) const = default;
};

class ThroughputHistory {
 public:
  enum class Field { total, items, totals, lastSample };
  static constexpr size_t maxSamples = 120;
  static constexpr double windowSeconds = 120;

  // One sample of the totals and of every download that is active or already has a series.
  void sample(const DownloadManager& manager, Date now);

  const std::vector<ThroughputSample>& total() const { return total_; }
  std::vector<ThroughputSample> samples(const DownloadItem& item) const;
  double average(const DownloadItem& item) const;

  // total, items and totals notify at every sample; lastSample when it changed. One
  // notification per sample.
  [[nodiscard]] Subscription subscribe(std::function<void(FieldMask)> fn) {
    return c_.changed.subscribe(std::move(fn));
  }

 private:
  struct Totals {
    double bytes = 0;
    double seconds = 0;
  };
  static std::vector<ThroughputSample> appended(std::vector<ThroughputSample> series, double rate,
                                                double uploadRate, Date now);

  ChangeTracker<Field> c_;
  std::vector<ThroughputSample> total_;
  std::map<Uuid, std::vector<ThroughputSample>> items_;
  std::map<Uuid, Totals> totals_;
  std::optional<Date> lastSample_;
};

}  // namespace zelto
