/*
 * Implements three credential stores for tests: a map that works, a store that fails, and a
 * backend whose calls wait for the test to decide their outcome. Each object guards its state with
 * its own mutex, so a test may inspect it while another thread is calling in. In the blocking
 * backend, every operation first passes through block(), which counts the call and sleeps on the
 * condition variable. The test side waits on that same variable for calls to arrive, then ends
 * them with release() or cancelCurrent().
 */
#include "FakeCredentialStores.hpp"

namespace zelto::test {

// Storing under an id that is already present replaces its value. The empty status is the success
// result, as opposed to one that carries an error text.
CredentialStatus MemoryCredentialStore::store(const std::string& id, const std::string& value) {
  std::lock_guard lock(mutex_);
  ++stores_;
  entries_[id] = value;
  return {};
}

CredentialRead MemoryCredentialStore::read(const std::string& id) {
  std::lock_guard lock(mutex_);
  ++reads_;
  auto it = entries_.find(id);
  // An unknown id is not an error: the result holds neither a value nor an error text, which sets
  // it apart from a failed read.
  if (it == entries_.end()) return {};
  return {it->second, std::nullopt};
}

CredentialStatus MemoryCredentialStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  ++removes_;
  // Erasing an id that is not there does nothing, and the call still succeeds and counts.
  entries_.erase(id);
  return {};
}

CredentialReadAll MemoryCredentialStore::readAll() {
  std::lock_guard lock(mutex_);
  ++readAlls_;
  return {entries_, std::nullopt};
}

void MemoryCredentialStore::removeAll(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  // This counts one call however many ids are passed, and leaves the count of single removals
  // alone.
  ++removeAlls_;
  for (const auto& id : ids) entries_.erase(id);
}

std::map<std::string, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy made under the lock, so later changes to the store do not show in it.
  return entries_;
}

void MemoryCredentialStore::put(const std::string& id, const std::string& value) {
  std::lock_guard lock(mutex_);
  entries_[id] = value;
}

int MemoryCredentialStore::stores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}
int MemoryCredentialStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
int MemoryCredentialStore::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}
int MemoryCredentialStore::readAlls() const {
  std::lock_guard lock(mutex_);
  return readAlls_;
}
int MemoryCredentialStore::removeAlls() const {
  std::lock_guard lock(mutex_);
  return removeAlls_;
}

CredentialStatus FailingCredentialStore::store(const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  return {errorText};
}
CredentialRead FailingCredentialStore::read(const std::string&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  return {std::nullopt, errorText};
}
CredentialStatus FailingCredentialStore::remove(const std::string&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  return {errorText};
}
CredentialReadAll FailingCredentialStore::readAll() {
  std::lock_guard lock(mutex_);
  ++calls_;
  return {{}, errorText};
}
void FailingCredentialStore::removeAll(const std::vector<std::string>&) {
  // There is no status to return here, so the call count is the only trace of the failure.
  std::lock_guard lock(mutex_);
  ++calls_;
}
int FailingCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Cancelling and releasing differ in how long they last. A release is permanent and lets later
// calls through without waiting, while a cancel is used up by one call. If several calls wait, the
// first to wake clears the request and the others go back to sleep. A cancel that comes before any
// call stays pending and ends the next one.
bool BlockingCredentialBackendFake::block() {
  std::unique_lock lock(mutex_);
  ++calls_;
  // Wakes waitForCalls(), which sleeps on the same condition variable.
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_ || (cancelRequested_ && !ignoreCancel_); });
  if (released_) return true;
  cancelRequested_ = false;  // a cancel ends the call it was meant for
  return false;
}

CredentialStatus BlockingCredentialBackendFake::store(const std::string& id,
                                                      const std::string& value) {
  // block() takes and drops the mutex itself, so it has to return before the lock below: a
  // std::mutex cannot be locked twice by one thread.
  if (!block()) return {"cancelled"};
  std::lock_guard lock(mutex_);
  values_[id] = value;
  return {};
}
CredentialRead BlockingCredentialBackendFake::read(const std::string&) {
  if (!block()) return {std::nullopt, "cancelled"};
  return {};
}
CredentialStatus BlockingCredentialBackendFake::remove(const std::string& id) {
  if (!block()) return {"cancelled"};
  std::lock_guard lock(mutex_);
  values_.erase(id);
  return {};
}

CredentialReadAll BlockingCredentialBackendFake::readAll() {
  if (!block()) return {{}, "cancelled"};
  std::lock_guard lock(mutex_);
  // The values are read after the wait, so a setValues() made while the call was blocked shows in
  // its result.
  return {values_, std::nullopt};
}
void BlockingCredentialBackendFake::removeAll(const std::vector<std::string>& ids) {
  if (!block()) return;
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) values_.erase(id);
}

void BlockingCredentialBackendFake::cancelCurrent() {
  std::lock_guard lock(mutex_);
  ++cancels_;
  // The request is recorded and counted even while cancellation is ignored, so it takes effect
  // once ignoreCancel(false) is called.
  cancelRequested_ = true;
  cv_.notify_all();
}

void BlockingCredentialBackendFake::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  cv_.notify_all();
}

void BlockingCredentialBackendFake::setValues(std::map<std::string, std::string> values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

std::map<std::string, std::string> BlockingCredentialBackendFake::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void BlockingCredentialBackendFake::ignoreCancel(bool on) {
  std::lock_guard lock(mutex_);
  ignoreCancel_ = on;
  // Turning this off can make a pending cancel count, so waiting calls must check their condition
  // again.
  cv_.notify_all();
}

int BlockingCredentialBackendFake::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void BlockingCredentialBackendFake::waitForCalls(int n) {
  std::unique_lock lock(mutex_);
  // The count covers all calls since construction, finished ones included, so n is a running total
  // and not the number blocked now.
  cv_.wait(lock, [&] { return calls_ >= n; });
}
int BlockingCredentialBackendFake::cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

}  // namespace zelto::test
