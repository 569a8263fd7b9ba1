// The downloads' cookies: they never reach the state file but wait in the credential store,
// and come back into the downloads' headers at load. The manager's, main thread only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Uuid.hpp"
#include "manager/DownloadItem.hpp"
#include "manager/DownloadRecord.hpp"
#include "platform/CredentialStore.hpp"

namespace zelto {

class DownloadCookies {
 public:
  // No store: every cookie stays out of the file and is lost, with a warning.
  explicit DownloadCookies(std::shared_ptr<CredentialStore> store);

  // Takes every spelling of the cookie header out of a record bound for the state file; the
  // first name in byte order gives the value, stored unless the store is known to hold it or
  // an earlier write for that download failed.
  void takeOut(DownloadRecord& record);
  // Gives each loaded download without a cookie header the stored one.
  void putBack(const std::vector<std::shared_ptr<DownloadItem>>& items);
  // Deletes the stored cookies of downloads that left the list, in the background.
  void forget(const std::vector<Uuid>& ids);

 private:
  std::shared_ptr<CredentialStore> store_;
  // Per download: the cookie the store is known to hold, and the downloads whose write failed.
  std::map<Uuid, std::string> stored_;
  std::set<Uuid> failedWrites_;
};

}  // namespace zelto
