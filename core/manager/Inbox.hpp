// The inbox folders: watched with inotify through the main executor; each pass reads every job
// file there once, hands the valid ones over and deletes them.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "manager/JobFile.hpp"
#include "platform/Fd.hpp"
#include "platform/MainExecutor.hpp"

namespace zelto {

class Inbox {
 public:
  // onChange runs on the main thread after a burst of folder events, once per burst.
  Inbox(MainExecutor& executor, std::vector<std::filesystem::path> folders,
        std::function<void()> onChange);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Creates the folders (0700) and watches them. A folder that cannot be made or watched now is
  // tried again every few seconds; a watched folder that is removed or moved away is re-created
  // and watched again.
  void start();

  // One pass over the folders in order, entries as listed: every job file is read without
  // blocking and deleted (accepted or not); accept gets the valid ones. A job file that cannot
  // be deleted is handed over once per run.
  void pass(const std::function<void(JobFile::Job)>& accept);

  bool isWatching(size_t folder) const { return folders_.at(folder).wd >= 0; }

 private:
  struct Folder {
    std::filesystem::path path;
    int wd = -1;
  };
  void watchMissing();
  void onReadable();

  MainExecutor& executor_;
  std::vector<Folder> folders_;
  std::function<void()> onChange_;
  UniqueFd fd_;
  Watch watch_;
  Timer retry_;
  using Key = std::tuple<dev_t, ino_t, int64_t, int64_t>;
  std::set<Key> undeletable_;
};

}  // namespace zelto
