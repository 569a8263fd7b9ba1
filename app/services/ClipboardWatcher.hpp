// Offers links newly copied to the clipboard that are not downloads yet; polled once a second
// by the model's tick. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "base/Observable.hpp"
#include "base/Url.hpp"

namespace zelto {

class DownloadManager;
class Pasteboard;

class ClipboardWatcher {
 public:
  enum class Field { links, changeCount, wasEnabled };

  // Reads the clipboard's change count now; no links, not enabled.
  explicit ClipboardWatcher(Pasteboard& pasteboard);

  // Scans only after a change of the clipboard while watching was already on at the last poll.
  void poll(const DownloadManager& manager, bool enabled);

  const std::vector<Url>& links() const { return links_; }
  // Equal lists are stored silently (the banner and the sheet clear it).
  void setLinks(std::vector<Url> links) { c_.assign(links_, std::move(links), Field::links); }

  int64_t changeCount() const { return changeCount_; }
  bool wasEnabled() const { return wasEnabled_; }

  [[nodiscard]] Subscription subscribe(std::function<void(FieldMask)> fn) {
    return c_.changed.subscribe(std::move(fn));
  }

 private:
  Pasteboard& pasteboard_;
  ChangeTracker<Field> c_;
  std::vector<Url> links_;
  int64_t changeCount_ = 0;
  bool wasEnabled_ = false;
};

}  // namespace zelto
