// In-memory credential stores for tests: one that works, one that refuses everything, and a
// backend whose calls block until cancelled or released.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/CredentialStore.hpp"

namespace zelto::test {

class MemoryCredentialStore : public CredentialStore {
 public:
  CredentialStatus store(const std::string& id, const std::string& value) override;
  CredentialRead read(const std::string& id) override;
  CredentialStatus remove(const std::string& id) override;
  CredentialReadAll readAll() override;
  void removeAll(const std::vector<std::string>& ids) override;

  std::map<std::string, std::string> entries() const;
  void put(const std::string& id, const std::string& value);  // without counting a store
  int stores() const;
  int reads() const;
  int removes() const;
  int readAlls() const;
  int removeAlls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  int stores_ = 0, reads_ = 0, removes_ = 0, readAlls_ = 0, removeAlls_ = 0;
};

class FailingCredentialStore : public CredentialStore {
 public:
  static constexpr const char* errorText = "the keyring refused";
  CredentialStatus store(const std::string& id, const std::string& value) override;
  CredentialRead read(const std::string& id) override;
  CredentialStatus remove(const std::string& id) override;
  CredentialReadAll readAll() override;
  void removeAll(const std::vector<std::string>& ids) override;
  int calls() const;

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
};

// Every call blocks until cancelCurrent() (then it fails) or release() (then it succeeds: a
// read gives the values held, a write or removal changes them).
class BlockingCredentialBackendFake : public BlockingCredentialBackend {
 public:
  CredentialStatus store(const std::string& id, const std::string& value) override;
  CredentialRead read(const std::string& id) override;
  CredentialStatus remove(const std::string& id) override;
  CredentialReadAll readAll() override;
  void removeAll(const std::vector<std::string>& ids) override;
  void cancelCurrent() override;

  void release();
  void setValues(std::map<std::string, std::string> values);
  std::map<std::string, std::string> values() const;
  int calls() const;
  // Returns once n calls have reached the backend.
  void waitForCalls(int n);
  int cancels() const;
  // Ignore cancellation, as a hung daemon would, until release().
  void ignoreCancel(bool on);

 private:
  bool block();  // true: released, false: cancelled
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool cancelRequested_ = false;
  bool ignoreCancel_ = false;
  int calls_ = 0;
  int cancels_ = 0;
  std::map<std::string, std::string> values_;
};

}  // namespace zelto::test
