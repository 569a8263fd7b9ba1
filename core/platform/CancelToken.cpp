#include "platform/CancelToken.hpp"

namespace zelto {

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    token_ = std::move(o.token_);
    id_ = o.id_;
  }
  return *this;
}

void CancelToken::Registration::reset() {
  if (!token_) return;
  std::lock_guard lock(token_->mutex_);
  token_->wakers_.erase(id_);
  token_.reset();
}

void CancelToken::cancel() {
  // Wakers run under the lock so that a Registration destroyed on another thread is never
  // called afterwards (its multi handle may be gone).
  std::lock_guard lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  for (auto& [id, wake] : wakers_) wake();
}

CancelToken::Registration CancelToken::onCancel(const std::shared_ptr<CancelToken>& token,
                                                std::function<void()> wake) {
  std::lock_guard lock(token->mutex_);
  if (token->cancelled_.load(std::memory_order_acquire)) wake();
  uint64_t id = token->nextId_++;
  token->wakers_.emplace(id, std::move(wake));
  return Registration(token, id);
}

}  // namespace zelto
