// Fixed-size blocks for body bytes on their way to the disk. A block goes back to the pool when
// its last holder lets go (on any thread) and is reused, never freed before the pool: the heap
// then holds what the write buffer holds, instead of what malloc's arenas keep of a stream of
// allocations made on one thread and freed on another.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zelto {

class WriteBlocks : public std::enable_shared_from_this<WriteBlocks> {
 public:
  static constexpr size_t kBlockBytes = 1024 * 1024;

  static std::shared_ptr<WriteBlocks> make() {
    return std::shared_ptr<WriteBlocks>(new WriteBlocks());
  }

  // Blocks taken and not yet given back.
  size_t live() const { return live_.load(); }

  // A block of kBlockBytes, uninitialised.
  std::shared_ptr<char> take() {
    std::unique_ptr<char[]> block;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!block) block = std::make_unique_for_overwrite<char[]>(kBlockBytes);
    live_.fetch_add(1);
    return std::shared_ptr<char>(block.release(),
                                 [pool = shared_from_this()](char* p) { pool->giveBack(p); });
  }

 private:
  WriteBlocks() = default;

  void giveBack(char* p) {
    std::unique_ptr<char[]> block(p);
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(block));
    live_.fetch_sub(1);
  }

  std::atomic<size_t> live_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace zelto
