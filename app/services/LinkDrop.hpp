// What a drop on the main window or the links editor yields: link text and local ".torrent"
// files. Everything is copied out of the QMimeData inside the drop; the callbacks come later.
#pragma once

#include <QMimeData>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Url.hpp"

namespace zelto {

class MainExecutor;

namespace LinkDrop {

// "text/uri-list", "text/plain".
const QStringList& types();
// The drag carries URLs or text.
bool canAccept(const QMimeData& data);

// One dropped entry as plain data.
struct Item {
  enum class Kind { fileUrl, url, text };
  Kind kind = Kind::text;
  std::optional<std::string> text;  // none: unreadable
  bool operator==(const Item&) const = default;
};
// Each URL is one item (URLs win over text); without URLs, the plain text is one item.
std::vector<Item> read(const QMimeData& data);

// What the callbacks will receive, in the order they are called: errors one by one, then the
// files (none twice), then the texts joined by a line feed.
struct Outcome {
  std::vector<std::string> errors;
  std::vector<Url> files;
  std::optional<std::string> text;
  bool operator==(const Outcome&) const = default;
};
Outcome classify(const std::vector<Item>& items);

// False, calling nothing, when the drop holds nothing acceptable. Otherwise reads it now and
// posts the callbacks, which run after this returns.
bool accept(MainExecutor& executor, const QMimeData& data,
            std::function<void(const std::string& text)> receive,
            std::function<void(const std::vector<Url>& files)> receiveFiles,
            std::function<void(const std::string& message)> onError);

}  // namespace LinkDrop
}  // namespace zelto
