/*
 * Keeps a mutex-guarded set of part file keys; a claim owns one key and erases it on release. An
 * empty key marks a claim that owns nothing.
 */
#include "engine/PartClaims.hpp"

namespace zelto {

namespace fs = std::filesystem;

PartClaims::Claim& PartClaims::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    // The path held so far must be given up first, or its key would stay in the set with no owner.
    release();
    key_ = std::move(o.key_);
    o.key_.clear();
  }
  return *this;
}

// Clearing the key makes a second call, or the destructor after it, do nothing.
void PartClaims::Claim::release() {
  if (key_.empty()) return;
  PartClaims& claims = PartClaims::shared();
  std::lock_guard lock(claims.mutex_);
  claims.held_.erase(key_);
  key_.clear();
}

PartClaims& PartClaims::shared() {
  static PartClaims claims;
  return claims;
}

// Only the folder is resolved; the file name is kept as given. If resolving fails, a purely
// lexical form is used.
std::string PartClaims::keyOf(const fs::path& partPath) {
  std::error_code ec;
  fs::path abs = fs::absolute(partPath, ec);
  if (ec) abs = partPath;
  fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) dir = abs.parent_path().lexically_normal();
  return (dir / abs.filename()).string();
}

PartClaims::Claim PartClaims::tryClaim(const fs::path& partPath) {
  std::string key = keyOf(partPath);
  std::lock_guard lock(mutex_);
  // Test and insertion are one step under the lock, so only one of two racing callers gets the
  // path.
  if (!held_.insert(key).second) return Claim();
  return Claim(std::move(key));
}

bool PartClaims::isClaimed(const fs::path& partPath) {
  std::string key = keyOf(partPath);
  std::lock_guard lock(mutex_);
  return held_.count(key) != 0;
}

}  // namespace zelto
