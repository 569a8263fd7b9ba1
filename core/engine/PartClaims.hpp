// The part files held by running downloads in this process. Two downloads that resolve to the
// same destination would otherwise write into, or delete, each other's part file.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace zelto {

class PartClaims {
 public:
  // Held while a download runs; releases its path when destroyed.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
    Claim& operator=(Claim&& o) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    explicit operator bool() const { return !key_.empty(); }
    void release();

   private:
    friend class PartClaims;
    explicit Claim(std::string key) : key_(std::move(key)) {}
    std::string key_;
  };

  static PartClaims& shared();

  // An empty claim when another running download holds the path.
  Claim tryClaim(const std::filesystem::path& partPath);
  bool isClaimed(const std::filesystem::path& partPath);

 private:
  // Symbolic links in the folder must not give one file two keys.
  static std::string keyOf(const std::filesystem::path& partPath);

  std::mutex mutex_;
  std::set<std::string> held_;
};

}  // namespace zelto
