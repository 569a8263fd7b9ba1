#include "services/LinkDrop.hpp"

#include "platform/MainExecutor.hpp"

namespace zelto::LinkDrop {

const QStringList& types() {
  static const QStringList list = {QStringLiteral("text/uri-list"), QStringLiteral("text/plain")};
  return list;
}

bool canAccept(const QMimeData& data) { return data.hasUrls() || data.hasText(); }

std::vector<Item> read(const QMimeData&) { return {}; }

Outcome classify(const std::vector<Item>&) { return {}; }

bool accept(MainExecutor&, const QMimeData&, std::function<void(const std::string&)>,
            std::function<void(const std::vector<Url>&)>,
            std::function<void(const std::string&)>) {
  return false;
}

}  // namespace zelto::LinkDrop
