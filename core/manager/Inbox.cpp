/*
 * Watches folders with inotify and consumes the job files in them. Once started, the executor
 * calls onReadable, which drains the events, renews lost watches and reports one change. Events
 * only say that something happened: pass() lists the folders afresh. A wd of -1 marks a folder
 * without a watch, which a timer keeps retrying.
 */
#include "manager/Inbox.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/Log.hpp"
#include "engine/TransferError.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// IN_CREATE is left out on purpose: it fires on an empty, half-written file.
constexpr uint32_t watchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::chrono::seconds retryDelay{2};

}  // namespace

Inbox::Inbox(MainExecutor& executor, std::vector<fs::path> folders, std::function<void()> onChange)
    : executor_(executor), onChange_(std::move(onChange)) {
  for (auto& f : folders) folders_.push_back({std::move(f), -1});
}

Inbox::~Inbox() {
  // The callbacks capture this and the watch uses the descriptor, so both go before it closes.
  watch_.reset();
  retry_.reset();
  fd_.reset();
}

void Inbox::start() {
  if (fd_) return;
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    Log::warn([&] { return "inbox not watched: " + posixDescription(err); });
    return;
  }
  watch_ = executor_.watchReadable(fd_.get(), [this] { onReadable(); });
  watchMissing();
}

void Inbox::watchMissing() {
  bool missing = false;
  for (Folder& f : folders_) {
    if (f.wd >= 0) continue;
    if (JobFile::makeInboxFolder(f.path) == 0) {
      f.wd = ::inotify_add_watch(fd_.get(), f.path.c_str(), watchMask);
    }
    missing = missing || f.wd < 0;
  }
  if (missing && !retry_) {
    retry_ = executor_.postAfter(retryDelay, [this] {
      // retry_ has to be empty before watchMissing runs, or a folder that is still missing would
      // get no new timer. The local keeps the old timer until this callback ends.
      Timer done = std::move(retry_);
      watchMissing();
      // Whatever arrived while the folder was not watched.
      onChange_();
    });
  }
}

void Inbox::onReadable() {
  bool any = false, lost = false;
  alignas(inotify_event) char buf[8192];
  while (true) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so a drained queue ends the loop here with EAGAIN.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      any = true;
      if (!(ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) continue;
      for (Folder& f : folders_) {
        // A queue overflow event carries wd -1, which would otherwise match folders that have no
        // watch.
        if (f.wd != ev->wd || ev->wd < 0) continue;
        // A moved folder keeps its watch; the path is what we watch.
        if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_.get(), f.wd);
        f.wd = -1;
        lost = true;
      }
    }
  }
  // Re-watch before the pass, so nothing written into a re-created folder goes unseen.
  if (lost) watchMissing();
  if (any) onChange_();
}

void Inbox::pass(const std::function<void(JobFile::Job)>& accept) {
  for (const Folder& folder : folders_) {
    // Names are gathered first, so deleting files does not disturb the directory iteration.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec)) {
      if (JobFile::isJobName(it->path().filename().string())) entries.push_back(it->path());
    }
    for (const fs::path& path : entries) {
      auto id = JobFile::identify(path);
      if (!id) continue;
      // Size and modification time are part of the key, so a file rewritten later is read again.
      if (undeletable_.count({id->device, id->inode, id->size, id->mtimeNs})) continue;
      JobFile::ReadResult r = JobFile::read(path);
      if (r.kind == JobFile::ReadResult::Kind::skip) continue;
      // Handed over before the file goes: a crash in between repeats a job rather than lose it.
      if (r.job) accept(std::move(*r.job));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        const JobFile::Identity& seen = r.identity ? *r.identity : *id;
        undeletable_.insert({seen.device, seen.inode, seen.size, seen.mtimeNs});
        Log::warn([&] {
          return "inbox job file could not be deleted and is skipped from now on: " +
                 path.string() + ": " + posixDescription(err);
        });
      }
    }
  }
}

}  // namespace zelto
