// One download in the manager's list: what the user added, where the transfer stands, and the
// values derived from these. Main thread only; observers hear one FieldMask per batch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Observable.hpp"
#include "base/Url.hpp"
#include "base/Uuid.hpp"
#include "engine/TransferTypes.hpp"
#include "manager/DownloadRecord.hpp"
#include "manager/DownloadStatus.hpp"

namespace zelto {

// Setters and mutators pass through one change tracker, which is what tells observers. Assigning a
// member directly would leave them with stale values.
class DownloadItem {
 public:
  // One entry for each field that can change. The id, url and addedAt are const and have none.
  // Derived values have none either, so an observer of isActive() watches status.
  enum class Field {
    mirrors,
    directory,
    connections,
    filename,
    destination,
    status,
    totalBytes,
    receivedBytes,
    bytesPerSecond,
    averageBytesPerSecond,
    activeConnections,
    connectionLimit,
    segments,
    peers,
    seeds,
    uploadBytesPerSecond,
    uploadedBytes,
    errorMessage,
    completedAt,
    expectedSHA256,
    headers,
  };
  static constexpr FieldMask bit(Field f) { return fieldBit(f); }

  // Has to initialise the members that carry no default below, among them connections_, status_
  // and receivedBytes_, or they would hold indeterminate values.
  explicit DownloadItem(const DownloadRecord& record);
  DownloadItem(const DownloadItem&) = delete;
  DownloadItem& operator=(const DownloadItem&) = delete;

  // The saved form; an empty header map gives no headers at all.
  DownloadRecord record() const;

  const Uuid& id() const { return id_; }
  const Url& url() const { return url_; }
  const Date& addedAt() const { return addedAt_; }
  // Returns a reference to the live member, as the other reference getters do. Copy the value if
  // it must outlast a later setter call.
  const std::vector<Url>& mirrors() const { return mirrors_; }
  const Url& directory() const { return directory_; }
  int64_t connections() const { return connections_; }
  const std::string& filename() const { return filename_; }
  const std::optional<Url>& destination() const { return destination_; }
  DownloadStatus status() const { return status_; }
  std::optional<int64_t> totalBytes() const { return totalBytes_; }
  int64_t receivedBytes() const { return receivedBytes_; }
  double bytesPerSecond() const { return bytesPerSecond_; }
  double averageBytesPerSecond() const { return averageBytesPerSecond_; }
  int64_t activeConnections() const { return activeConnections_; }
  int64_t connectionLimit() const { return connectionLimit_; }
  const std::vector<SegmentSnapshot>& segments() const { return segments_; }
  // A plain number, while DownloadProgress::peers is optional, so whoever passes progress on has
  // to settle what a missing count becomes.
  int64_t peers() const { return peers_; }
  int64_t seeds() const { return seeds_; }
  double uploadBytesPerSecond() const { return uploadBytesPerSecond_; }
  int64_t uploadedBytes() const { return uploadedBytes_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  const std::optional<Date>& completedAt() const { return completedAt_; }
  const std::optional<std::string>& expectedSHA256() const { return expectedSHA256_; }
  const Headers& headers() const { return headers_; }

  // Each stores the value and notifies the field's observers only when it differs (doubles by
  // IEEE equality: NaN always differs, 0.0 equals -0.0). True when it differed.
  bool setMirrors(std::vector<Url> v) { return c_.assign(mirrors_, std::move(v), Field::mirrors); }
  bool setDirectory(Url v) { return c_.assign(directory_, std::move(v), Field::directory); }
  bool setConnections(int64_t v) { return c_.assign(connections_, v, Field::connections); }
  bool setFilename(std::string v) { return c_.assign(filename_, std::move(v), Field::filename); }
  // Changes this field alone and leaves filename_ as it is. Hold a batch() when setting several
  // fields together, so that observers do not see the state in between.
  bool setDestination(std::optional<Url> v) {
    return c_.assign(destination_, std::move(v), Field::destination);
  }
  // Accepts any status after any other and leaves errorMessage_ and completedAt_ alone; the caller
  // keeps them in step.
  bool setStatus(DownloadStatus v) { return c_.assign(status_, v, Field::status); }
  // Going from no value to 0 counts as a change and notifies, since unknown and empty are
  // different sizes.
  bool setTotalBytes(std::optional<int64_t> v) {
    return c_.assign(totalBytes_, v, Field::totalBytes);
  }
  bool setReceivedBytes(int64_t v) { return c_.assign(receivedBytes_, v, Field::receivedBytes); }
  bool setBytesPerSecond(double v) { return c_.assign(bytesPerSecond_, v, Field::bytesPerSecond); }
  bool setAverageBytesPerSecond(double v) {
    return c_.assign(averageBytesPerSecond_, v, Field::averageBytesPerSecond);
  }
  bool setActiveConnections(int64_t v) {
    return c_.assign(activeConnections_, v, Field::activeConnections);
  }
  bool setConnectionLimit(int64_t v) {
    return c_.assign(connectionLimit_, v, Field::connectionLimit);
  }
  // Compares the lists element by element through SegmentSnapshot's ==, so a single segment whose
  // current moved is enough to notify.
  bool setSegments(std::vector<SegmentSnapshot> v) {
    return c_.assign(segments_, std::move(v), Field::segments);
  }
  bool setPeers(int64_t v) { return c_.assign(peers_, v, Field::peers); }
  bool setSeeds(int64_t v) { return c_.assign(seeds_, v, Field::seeds); }
  bool setUploadBytesPerSecond(double v) {
    return c_.assign(uploadBytesPerSecond_, v, Field::uploadBytesPerSecond);
  }
  bool setUploadedBytes(int64_t v) { return c_.assign(uploadedBytes_, v, Field::uploadedBytes); }
  // Pass no value to clear the message; an empty string is still a message that is present.
  bool setErrorMessage(std::optional<std::string> v) {
    return c_.assign(errorMessage_, std::move(v), Field::errorMessage);
  }
  bool setCompletedAt(std::optional<Date> v) {
    return c_.assign(completedAt_, v, Field::completedAt);
  }
  bool setExpectedSHA256(std::optional<std::string> v) {
    return c_.assign(expectedSHA256_, std::move(v), Field::expectedSHA256);
  }
  bool setHeaders(Headers v) { return c_.assign(headers_, std::move(v), Field::headers); }

  // Changes in place always notify, without comparison.
  void mutateHeaders(const std::function<void(Headers&)>& fn) {
    // The mark comes after fn so that the notice describes the finished map. If fn throws, the
    // mark is skipped and edits already made go unannounced.
    fn(headers_);
    c_.mark(Field::headers);
  }
  // Edits the live list, which spares the new vector and the comparison that setSegments needs.
  // Use it when a change is already certain.
  void mutateSegments(const std::function<void(std::vector<SegmentSnapshot>&)>& fn) {
    fn(segments_);
    c_.mark(Field::segments);
  }

  // Derived, computed at each call.
  bool isActive() const { return zelto::isActive(status_); }
  // Returns a plain double, unlike DownloadProgress::fraction(), so the result cannot be empty;
  // ask totalBytes() whether the size is known.
  double fraction() const;
  std::optional<double> eta() const;
  // deletesDestination relies on this: when true, deleting the files takes the destination even
  // before the download has finished.
  bool isTorrent() const;

  // Notifications collected while the batch lives are delivered once, when it ends.
  [[nodiscard]] ChangeTracker<Field>::Batch batch() { return c_.batch(); }
  // The callback receives which fields changed, not their values, and reads those through the
  // getters. One mask can carry several fields.
  [[nodiscard]] Subscription subscribe(std::function<void(FieldMask)> fn) {
    return c_.changed.subscribe(std::move(fn));
  }

 private:
  // Declared first, so it is built before the fields it reports on and destroyed after them.
  ChangeTracker<Field> c_;
  // Fixed for life, because DownloadCookies keys its maps and the stored cookies by it.
  const Uuid id_;
  const Url url_;
  std::vector<Url> mirrors_;
  Url directory_;
  int64_t connections_;
  std::string filename_;
  std::optional<Url> destination_;
  DownloadStatus status_;
  std::optional<int64_t> totalBytes_;
  int64_t receivedBytes_;
  double bytesPerSecond_ = 0;
  double averageBytesPerSecond_;
  int64_t activeConnections_ = 0;
  int64_t connectionLimit_ = 0;
  std::vector<SegmentSnapshot> segments_;
  int64_t peers_ = 0;
  int64_t seeds_ = 0;
  double uploadBytesPerSecond_ = 0;
  int64_t uploadedBytes_ = 0;
  std::optional<std::string> errorMessage_;
  const Date addedAt_;
  std::optional<Date> completedAt_;
  std::optional<std::string> expectedSHA256_;
  // May hold a cookie that DownloadCookies put back at load. Its takeOut strips cookies from the
  // record bound for the state file, not from this map.
  Headers headers_;
};

}  // namespace zelto
