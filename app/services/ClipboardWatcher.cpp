/*
 * Compares the clipboard's change count with that of the last poll and offers the links the
 * manager does not list yet. An unchanged count leaves the current offer standing, while disabling
 * clears it.
 */
#include "services/ClipboardWatcher.hpp"

#include <set>
#include <string>

#include "manager/DownloadManager.hpp"
#include "manager/LinkParser.hpp"
#include "services/Ports.hpp"

namespace zelto {

ClipboardWatcher::ClipboardWatcher(Pasteboard& pasteboard)
    : pasteboard_(pasteboard), changeCount_(pasteboard.changeCount()) {}

void ClipboardWatcher::poll(const DownloadManager& manager, bool enabled) {
  auto batch = c_.batch();
  const bool wasEnabled = wasEnabled_;
  const int64_t seen = changeCount_;
  if (!enabled) {
    setLinks({});
  } else if (wasEnabled && pasteboard_.changeCount() != seen) {
    std::set<std::string> known;
    for (const auto& item : manager.items()) known.insert(item->url().text());
    std::vector<Url> fresh;
    for (auto& link : LinkParser::extract(pasteboard_.text().value_or(""))) {
      if (!known.count(link.text())) fresh.push_back(std::move(link));
    }
    setLinks(std::move(fresh));
  }
  // Stored on every poll, even when disabled: enabling at count 7 only records 7, and the first
  // scan waits for 8.
  c_.assign(changeCount_, pasteboard_.changeCount(), Field::changeCount);
  c_.assign(wasEnabled_, enabled, Field::wasEnabled);
}

}  // namespace zelto
