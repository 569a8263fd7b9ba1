#include "manager/DownloadCookies.hpp"

#include <algorithm>
#include <optional>

#include "base/Ascii.hpp"
#include "base/Log.hpp"

namespace zelto {

namespace {

bool isCookieName(const std::string& name) {
  return ascii::iequals(name, "cookie");
}

}  // namespace

DownloadCookies::DownloadCookies(std::shared_ptr<CredentialStore> store)
    : store_(std::move(store)) {}

void DownloadCookies::takeOut(DownloadRecord& r) {
  if (!r.headers) return;
  std::optional<std::string> cookie;
  for (auto it = r.headers->begin(); it != r.headers->end();) {
    if (isCookieName(it->first)) {
      if (!cookie) cookie = it->second;
      it = r.headers->erase(it);
    } else {
      ++it;
    }
  }
  if (r.headers->empty()) r.headers.reset();
  if (!cookie || failedWrites_.count(r.id)) return;
  auto known = stored_.find(r.id);
  if (known != stored_.end() && known->second == *cookie) return;
  CredentialStatus status =
      store_ ? store_->store(r.id.text(), *cookie) : CredentialStatus{"no credential store"};
  if (status.ok()) {
    stored_[r.id] = *cookie;
  } else {
    failedWrites_.insert(r.id);
    Log::warn([&] {
      return "cookie for " + r.id.text() + " not stored in the credential store: " + *status.error;
    });
  }
}

void DownloadCookies::putBack(const std::vector<std::shared_ptr<DownloadItem>>& items) {
  if (!store_) return;
  // One search for every stored cookie: a long list must not cost a round trip each.
  std::optional<CredentialReadAll> cookies;
  for (const auto& item : items) {
    bool hasCookie = std::any_of(item->headers().begin(), item->headers().end(),
                                 [](const auto& h) { return isCookieName(h.first); });
    if (hasCookie) continue;
    if (!cookies) cookies = store_->readAll();
    auto found = cookies->values.find(item->id().text());
    if (found != cookies->values.end()) {
      const std::string value = found->second;
      item->mutateHeaders([&](Headers& h) { h["Cookie"] = value; });
      stored_[item->id()] = value;
    }
  }
}

void DownloadCookies::forget(const std::vector<Uuid>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) {
    texts.push_back(id.text());
    stored_.erase(id);
    failedWrites_.erase(id);
  }
  // In the background: a failure leaves nothing to undo.
  if (store_) store_->removeAll(texts);
}

}  // namespace zelto
