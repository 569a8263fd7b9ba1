// The downloads' cookies: they never reach the state file but wait in the credential store,
// and come back into the downloads' headers at load. The manager's, main thread only; the
// store's calls run off it, since a locked keyring or a hung daemon can take seconds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Uuid.hpp"
#include "manager/DownloadItem.hpp"
#include "manager/DownloadRecord.hpp"
#include "platform/CredentialStore.hpp"
#include "platform/MainExecutor.hpp"

namespace zelto {

class DownloadCookies {
 public:
  // No store: every cookie stays out of the file and is lost, with a warning. The executor
  // must outlive this.
  DownloadCookies(std::shared_ptr<CredentialStore> store, MainExecutor& executor);
  ~DownloadCookies();
  DownloadCookies(const DownloadCookies&) = delete;
  DownloadCookies& operator=(const DownloadCookies&) = delete;

  // Takes every spelling of the cookie header out of a record bound for the state file; the
  // first name in byte order gives the value, stored unless the store is known to hold it (or
  // is being given it), or an earlier write for that download failed.
  void takeOut(DownloadRecord& record);
  // Gives each loaded download without a cookie header the stored one. True when that is done
  // already; otherwise those downloads await the read, and `ready` runs once it has ended (or
  // given up) and the cookies are back.
  bool putBack(const std::vector<std::shared_ptr<DownloadItem>>& items,
               std::function<void()> ready);
  // Whether a download may still get its cookie from the read at load.
  bool awaitsCookie(const Uuid& id) const { return awaiting_.count(id) > 0; }
  // Deletes the stored cookies of downloads that left the list, in the background.
  void forget(const std::vector<Uuid>& ids);

 private:
  // Runs fn on the main thread: at once when called there, else posted while this lives.
  void onMain(std::function<void()> fn);
  void stored(const Uuid& id, const std::string& value, const CredentialStatus& status);
  void readEnded(const std::vector<std::weak_ptr<DownloadItem>>& items,
                 const CredentialReadAll& cookies);

  std::shared_ptr<CredentialStore> store_;
  MainExecutor& executor_;
  // Per download: the cookie the store is known to hold, the one being written, and the
  // downloads whose write failed.
  std::map<Uuid, std::string> stored_;
  std::map<Uuid, std::string> writing_;
  std::set<Uuid> failedWrites_;
  std::set<Uuid> awaiting_;
  // Last, so that it ends first: the store's threads may still answer while it is destroyed.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zelto
