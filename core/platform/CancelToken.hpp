// A download's cancel signal, shared by every blocking step of it (probe, mirror check,
// transfer, checksum, torrent fetch) so that one cancel() stops whichever step is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zelto {

class CancelToken {
 public:
  // Keeps a waker registered while it lives; once destroyed the waker is never called again.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : token_(std::move(o.token_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    Registration(std::shared_ptr<CancelToken> t, uint64_t id) : token_(std::move(t)), id_(id) {}
    std::shared_ptr<CancelToken> token_;
    uint64_t id_ = 0;
  };

  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sets the flag and calls every registered waker (wakers must not block).
  void cancel();
  // Registers a waker; called at once when the token is already cancelled.
  static Registration onCancel(const std::shared_ptr<CancelToken>& token,
                               std::function<void()> wake);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> wakers_;
};

}  // namespace zelto
