// The secure store of download cookies: one secret per download id. Production is the Secret
// Service (libsecret); there is never a clear-text fallback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WaitClock.hpp"

namespace zelto {

struct CredentialStatus {
  std::optional<std::string> error;  // none: success
  bool ok() const { return !error; }
};

struct CredentialRead {
  std::optional<std::string> value;  // none with no error: no entry
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

struct CredentialReadAll {
  std::map<std::string, std::string> values;  // id -> secret
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Replaces what is stored under id.
  virtual CredentialStatus store(const std::string& id, const std::string& value) = 0;
  virtual CredentialRead read(const std::string& id) = 0;
  // A missing entry is success.
  virtual CredentialStatus remove(const std::string& id) = 0;
  // Every stored secret in one search, not one look-up per id.
  virtual CredentialReadAll readAll() = 0;
  // Removes several entries; a store whose calls block does it in the background and returns
  // at once, since nothing waits for the outcome.
  virtual void removeAll(const std::vector<std::string>& ids) = 0;

  // The same calls without waiting for them: `done` runs once with the outcome, on another
  // thread when the call may block, else before this returns. Calls run in the order made.
  virtual void storeLater(const std::string& id, const std::string& value,
                          std::function<void(CredentialStatus)> done) {
    done(store(id, value));
  }
  virtual void readAllLater(std::function<void(CredentialReadAll)> done) { done(readAll()); }
};

// A store whose calls may block (D-Bus, an unlock prompt) and can be asked to give up.
class BlockingCredentialBackend : public CredentialStore {
 public:
  // Called from another thread while a call runs: make that call return soon, as a failure.
  virtual void cancelCurrent() = 0;
  // Set before the first call. A long call reports each step it completes through it.
  void setProgressHook(std::function<void()> hook) { progress_ = std::move(hook); }

 protected:
  void reportProgress() const {
    if (progress_) progress_();
  }

 private:
  std::function<void()> progress_;
};

// Runs every call of a backend on one worker thread and waits for it at most `bound` without
// an answer: a call that reports a completed step starts its bound over (a long list read in
// pages). A call that stays silent longer is cancelled and fails; from then on the store counts
// as unavailable and every call fails at once, so a hung daemon costs the caller at most one
// bound per run. The bound is measured on `clock`, which must outlive the store.
class BoundedCredentialStore : public CredentialStore {
 public:
  BoundedCredentialStore(std::shared_ptr<BlockingCredentialBackend> backend,
                         std::chrono::milliseconds bound, WaitClock& clock = WaitClock::steady());
  ~BoundedCredentialStore() override;

  CredentialStatus store(const std::string& id, const std::string& value) override;
  CredentialRead read(const std::string& id) override;
  CredentialStatus remove(const std::string& id) override;
  CredentialReadAll readAll() override;
  // Made later like the two below; pending removals still run when the store is destroyed.
  void removeAll(const std::vector<std::string>& ids) override;
  // Each bounded like the calls above; `done` runs on a thread of the store's. Writes and
  // removals still waiting when the store is destroyed are made first, so a cookie saved just
  // before the end is kept; a read is given up.
  void storeLater(const std::string& id, const std::string& value,
                  std::function<void(CredentialStatus)> done) override;
  void readAllLater(std::function<void(CredentialReadAll)> done) override;

  bool isUnavailable() const;

  struct Worker;
  struct Later;

 private:
  void later(std::function<void()> call, bool read = false);

  std::shared_ptr<Worker> worker_;
  std::unique_ptr<Later> later_;  // made on first use
};

// The Secret Service backend: schema "com.zelto.Cookie", attribute "download-id", label
// "Zelto cookie <id>", the default collection.
std::shared_ptr<BlockingCredentialBackend> makeSecretServiceBackend();

// The production store: the Secret Service, each call bounded (5 s by default).
std::unique_ptr<CredentialStore> makeSecretServiceStore(
    std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace zelto
