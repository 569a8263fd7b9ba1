/*
 * Turns a drop into plain data in two steps and delivers it later. read copies the QMimeData into
 * items, and classify sorts those into error messages, torrent files and link text without needing
 * the drop object. accept runs both while the drop is alive, then posts one task that holds the
 * outcome and the callbacks.
 */
#include "services/LinkDrop.hpp"

#include <QByteArray>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <memory>

#include "manager/TorrentSource.hpp"
#include "platform/MainExecutor.hpp"
#include "services/AppTypes.hpp"

namespace zelto::LinkDrop {

namespace {

std::string trimmed(const std::string& s) {
  const char* blank = " \t\n\r\v\f";
  auto first = s.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

// Strict UTF-8: none for bytes that are not text.
std::optional<std::string> decoded(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end count as an error, rather than being held back
  // for a next chunk that never comes.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text.toStdString();
}

}  // namespace

const QStringList& types() {
  static const QStringList list = {QStringLiteral("text/uri-list"), QStringLiteral("text/plain")};
  return list;
}

bool canAccept(const QMimeData& data) {
  return data.hasUrls() || data.hasText();
}

std::vector<Item> read(const QMimeData& data) {
  std::vector<Item> items;
  if (data.hasUrls()) {
    for (const QUrl& u : data.urls()) {
      Item item;
      item.kind = u.scheme() == QLatin1String("file") ? Item::Kind::fileUrl : Item::Kind::url;
      if (u.isValid()) {
        item.text = u.toString(QUrl::FullyEncoded).toStdString();
      } else {
        // The item keeps no text, so classify reports it as unreadable whatever its kind.
        item.kind = Item::Kind::fileUrl;
      }
      items.push_back(std::move(item));
    }
    return items;
  }
  // The raw bytes are tried first so that decoded can reject invalid UTF-8; data.text() is already
  // converted and serves as the last resort.
  QByteArray bytes = data.data(QStringLiteral("text/plain"));
  if (bytes.isEmpty()) bytes = data.data(QStringLiteral("text/plain;charset=utf-8"));
  if (bytes.isEmpty() && data.hasText()) bytes = data.text().toUtf8();
  if (!bytes.isEmpty() || data.hasText()) items.push_back({Item::Kind::text, decoded(bytes)});
  return items;
}

Outcome classify(const std::vector<Item>& items) {
  Outcome out;
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (!item.text) {
      out.errors.push_back(AppError::dropUnreadable().message);
      continue;
    }
    const std::string& s = *item.text;
    // Trimming is just for the parse; text that is no file URL is passed on unchanged. A file URL
    // that arrives as plain text is handled like a dropped file.
    auto url = Url::parse(trimmed(s));
    if (url && url->isFile()) {
      if (TorrentSource::isTorrentSource(*url)) {
        if (std::find(out.files.begin(), out.files.end(), *url) == out.files.end()) {
          out.files.push_back(*url);
        }
      } else {
        out.errors.push_back("Only .torrent files can be opened as local downloads.");
      }
    } else if (item.kind == Item::Kind::fileUrl) {
      // The item was marked as a file but did not parse as a file URL, so it must not pass as link
      // text.
      out.errors.push_back("The dropped file URL could not be read.");
    } else {
      texts.push_back(s);
    }
  }
  if (!texts.empty()) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += '\n';
      joined += texts[i];
    }
    out.text = std::move(joined);
  }
  return out;
}

bool accept(MainExecutor& executor, const QMimeData& data,
            std::function<void(const std::string&)> receive,
            std::function<void(const std::vector<Url>&)> receiveFiles,
            std::function<void(const std::string&)> onError) {
  if (!canAccept(data)) return false;
  auto items = read(data);
  if (items.empty()) return false;
  // Only plain data leaves this call; the QMimeData dies with the drop.
  auto outcome = std::make_shared<Outcome>(classify(items));
  executor.post([outcome, receive = std::move(receive), receiveFiles = std::move(receiveFiles),
                 onError = std::move(onError)] {
    for (const auto& e : outcome->errors) {
      if (onError) onError(e);
    }
    if (!outcome->files.empty() && receiveFiles) receiveFiles(outcome->files);
    if (outcome->text && receive) receive(*outcome->text);
  });
  // True also when the outcome holds nothing but errors; the messages are still delivered.
  return true;
}

}  // namespace zelto::LinkDrop
