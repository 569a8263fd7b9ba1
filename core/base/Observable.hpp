// Change notification for the main-thread model objects. Assigning an equal value notifies
// nobody; values that never compare equal to themselves (NaN) always notify; changes made in
// place always notify. Everything here lives on the main thread and has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zelto {

// Keeps a callback subscribed while it lives.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, {})) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto c = std::exchange(cancel_, {})) c();
  }

 private:
  std::function<void()> cancel_;
};

template <class... Args>
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Subscription subscribe(std::function<void(Args...)> fn) {
    auto slot = std::make_shared<Slot>(Slot{std::move(fn), true});
    slots_->push_back(slot);
    std::weak_ptr<std::vector<std::shared_ptr<Slot>>> weak = slots_;
    return Subscription([weak, slot] {
      slot->live = false;
      if (auto list = weak.lock()) std::erase(*list, slot);
    });
  }

  // Calls the subscribers of this moment; one that unsubscribes meanwhile is skipped, one that
  // subscribes meanwhile hears the next emission. Subscribers may call back into the sender.
  void emit(const Args&... args) const {
    auto snapshot = *slots_;
    for (auto& slot : snapshot) {
      if (slot->live) slot->fn(args...);
    }
  }

  size_t subscriberCount() const { return slots_->size(); }

 private:
  struct Slot {
    std::function<void(Args...)> fn;
    bool live;
  };
  std::shared_ptr<std::vector<std::shared_ptr<Slot>>> slots_ =
      std::make_shared<std::vector<std::shared_ptr<Slot>>>();
};

// A set of fields of one object, named by an enumeration with fewer than 64 cases.
using FieldMask = uint64_t;
template <class Field>
constexpr FieldMask fieldBit(Field f) {
  return FieldMask{1} << static_cast<unsigned>(f);
}

// Collects the changed fields of one object and notifies once per batch (at once outside one).
template <class Field>
class ChangeTracker {
 public:
  Signal<FieldMask> changed;

  // Stores the value; marks the field only when the value differs by ==.
  template <class T, class U>
  bool assign(T& slot, U&& value, Field f) {
    bool differs = !(slot == value);
    slot = std::forward<U>(value);
    if (differs) mark(f);
    return differs;
  }

  void mark(Field f) {
    pending_ |= fieldBit(f);
    if (depth_ == 0) flush();
  }

  class Batch {
   public:
    explicit Batch(ChangeTracker* t) : t_(t) { ++t_->depth_; }
    Batch(Batch&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch& operator=(Batch&&) = delete;
    ~Batch() {
      if (t_ && --t_->depth_ == 0) t_->flush();
    }

   private:
    ChangeTracker* t_;
  };
  [[nodiscard]] Batch batch() { return Batch(this); }

 private:
  void flush() {
    FieldMask m = std::exchange(pending_, 0);
    if (m) changed.emit(m);
  }
  int depth_ = 0;
  FieldMask pending_ = 0;
};

}  // namespace zelto
