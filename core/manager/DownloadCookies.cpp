#include "manager/DownloadCookies.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/Ascii.hpp"
#include "base/Log.hpp"

namespace zelto {

namespace {

bool isCookieName(const std::string& name) {
  return ascii::iequals(name, "cookie");
}

bool hasCookie(const DownloadItem& item) {
  return std::any_of(item.headers().begin(), item.headers().end(),
                     [](const auto& h) { return isCookieName(h.first); });
}

// Where a store's answer goes: straight on when it came on the main thread (a store that answers
// at once), else posted; dropped once the cookies' owner is gone. It never touches the owner
// itself, since a store answers from its own threads also while it is being destroyed.
struct ToMain {
  MainExecutor* executor;
  std::weak_ptr<int> alive;
  void operator()(std::function<void()> fn) const {
    if (executor->isMainThread()) {
      if (alive.lock()) fn();
      return;
    }
    executor->post([alive = alive, fn = std::move(fn)] {
      if (alive.lock()) fn();
    });
  }
};

}  // namespace

DownloadCookies::DownloadCookies(std::shared_ptr<CredentialStore> store, MainExecutor& executor)
    : store_(std::move(store)), executor_(executor) {}

DownloadCookies::~DownloadCookies() {
  alive_.reset();  // answers still on their way are dropped
  store_.reset();  // writes still queued are made
}

void DownloadCookies::onMain(std::function<void()> fn) {
  ToMain{&executor_, alive_}(std::move(fn));
}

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
  for (const auto* note : {&stored_, &writing_}) {
    auto known = note->find(r.id);
    if (known != note->end() && known->second == *cookie) return;
  }
  const Uuid id = r.id;
  const std::string value = *cookie;
  if (!store_) return stored(id, value, CredentialStatus{"no credential store"});
  writing_[id] = value;
  ToMain toMain{&executor_, alive_};
  store_->storeLater(id.text(), value, [this, toMain, id, value](CredentialStatus status) {
    toMain([this, id, value, status] { stored(id, value, status); });
  });
}

void DownloadCookies::stored(const Uuid& id, const std::string& value,
                             const CredentialStatus& status) {
  if (auto w = writing_.find(id); w != writing_.end() && w->second == value) writing_.erase(w);
  if (status.ok()) {
    stored_[id] = value;
    return;
  }
  failedWrites_.insert(id);
  Log::warn([&] {
    return "cookie for " + id.text() + " not stored in the credential store: " + *status.error;
  });
}

bool DownloadCookies::putBack(const std::vector<std::shared_ptr<DownloadItem>>& items,
                              std::function<void()> ready) {
  if (!store_) return true;
  std::vector<std::weak_ptr<DownloadItem>> waiting;
  for (const auto& item : items) {
    if (hasCookie(*item)) continue;
    waiting.push_back(item);
    awaiting_.insert(item->id());
  }
  if (waiting.empty()) return true;

  // One search for every stored cookie: a long list must not cost a round trip each. A store
  // that answers at once has the cookies back before this returns.
  struct Answer {
    std::mutex mutex;
    bool returned = false;
    std::optional<CredentialReadAll> early;
  };
  auto answer = std::make_shared<Answer>();
  ToMain toMain{&executor_, alive_};
  store_->readAllLater(
      [this, toMain, answer, waiting, ready = std::move(ready)](CredentialReadAll cookies) {
        {
          std::lock_guard lock(answer->mutex);
          if (!answer->returned) {
            answer->early = std::move(cookies);
            return;
          }
        }
        toMain([this, waiting, ready, cookies = std::move(cookies)] {
          readEnded(waiting, cookies);
          if (ready) ready();
        });
      });
  std::lock_guard lock(answer->mutex);
  answer->returned = true;
  if (!answer->early) return false;
  readEnded(waiting, *answer->early);
  return true;
}

void DownloadCookies::readEnded(const std::vector<std::weak_ptr<DownloadItem>>& items,
                                const CredentialReadAll& cookies) {
  for (const auto& weak : items) {
    auto item = weak.lock();
    // Gone from the list meanwhile, or given a cookie of its own: nothing to put back.
    if (!item || !awaiting_.erase(item->id()) || hasCookie(*item)) continue;
    auto found = cookies.values.find(item->id().text());
    if (found == cookies.values.end()) continue;
    const std::string value = found->second;
    item->mutateHeaders([&](Headers& h) { h["Cookie"] = value; });
    stored_[item->id()] = value;
  }
  awaiting_.clear();
}

void DownloadCookies::forget(const std::vector<Uuid>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) {
    texts.push_back(id.text());
    stored_.erase(id);
    writing_.erase(id);
    failedWrites_.erase(id);
    awaiting_.erase(id);
  }
  // In the background, after any write still on its way: a failure leaves nothing to undo.
  if (store_) store_->removeAll(texts);
}

}  // namespace zelto
