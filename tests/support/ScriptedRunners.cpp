/*
 * Plays the part of a transfer for a test: the script methods put commands in a queue, and run(),
 * on whichever thread called download(), takes them out one by one and turns them into callbacks,
 * a result or an exception. Both download() overloads store their arguments and callbacks before
 * they enter run(), so the getters can show what was handed over. One mutex guards the queue,
 * flags and stored arguments, and one condition variable announces changes to them. The factory
 * keeps a reference to the runners it makes, so a test can fetch and script them by number.
 */
#include "ScriptedRunners.hpp"

#include <chrono>

#include "engine/TransferError.hpp"

namespace zelto::test {

using namespace std::chrono_literals;

DownloadResult ScriptedRunner::download(const Url& url, const std::vector<Url>& mirrors,
                                        const std::filesystem::path& target,
                                        HttpRunner::OnStart onStart,
                                        HttpRunner::OnProgress onProgress) {
  {
    // The arguments are stored before entered_ becomes true under the same lock, so a test that
    // saw waitEntered() succeed reads this call's url, mirrors and target.
    std::lock_guard lock(mutex_);
    url_ = url;
    mirrors_ = mirrors;
    target_ = target;
    httpStart_ = std::move(onStart);
    progress_ = std::move(onProgress);
    entered_ = true;
  }
  cv_.notify_all();
  return run();
}

DownloadResult ScriptedRunner::download(const Url& source, const std::filesystem::path& folder,
                                        const std::string& ownName,
                                        const std::filesystem::path& resumeFile,
                                        TorrentRunner::OnStart onStart,
                                        TorrentRunner::OnProgress onProgress) {
  {
    std::lock_guard lock(mutex_);
    url_ = source;
    // For a torrent, target() reports the folder, as there is no target file yet.
    target_ = folder;
    ownName_ = ownName;
    resumeFile_ = resumeFile;
    torrentStart_ = std::move(onStart);
    progress_ = std::move(onProgress);
    entered_ = true;
  }
  cv_.notify_all();
  return run();
}

DownloadResult ScriptedRunner::run() {
  // The destructor runs on every way out of run(): a result, a scripted failure, a cancel, or an
  // exception from a callback. It runs before download() is back at its caller, so waitReturned()
  // can succeed slightly earlier than the caller sees the outcome.
  struct MarkReturned {
    ScriptedRunner* r;
    ~MarkReturned() {
      std::lock_guard lock(r->mutex_);
      r->returned_ = true;
      r->cv_.notify_all();
    }
  } mark{this};
  while (true) {
    Command c;
    {
      std::unique_lock lock(mutex_);
      // Queued commands win over a cancel: with progress and finish queued, a cancelled run still
      // reports the progress and returns the result. Only an empty queue lets the cancel through.
      cv_.wait(lock, [&] { return !queue_.empty() || (cancelled_ && !ignoreCancel_); });
      if (queue_.empty()) throw TransferError(DownloadError::cancelled());
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    // Callbacks run outside the lock, as a real runner's do.
    if (auto* s = std::get_if<Start>(&c)) {
      // A start command does nothing if no HTTP start callback was stored, as in a runner entered
      // through the torrent overload.
      if (httpStart_) httpStart_(s->destination, s->info);
    } else if (auto* t = std::get_if<StartTorrent>(&c)) {
      if (torrentStart_) torrentStart_(t->name);
    } else if (auto* p = std::get_if<DownloadProgress>(&c)) {
      if (progress_) progress_(*p);
    } else if (auto* f = std::get_if<Finish>(&c)) {
      // Commands queued behind a finish or fail are not performed by this run; they stay in the
      // queue.
      return f->result;
    } else if (auto* e = std::get_if<Fail>(&c)) {
      std::rethrow_exception(e->error);
    }
  }
}

// The flag is never cleared, so a cancel that comes before download() counts too: with an empty
// queue, run() then throws at once.
void ScriptedRunner::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  cv_.notify_all();
}

// Commands may be queued before download() is called; run() finds them when it starts.
void ScriptedRunner::push(Command c) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(c));
  cv_.notify_all();
}

void ScriptedRunner::start(const std::filesystem::path& destination, RemoteInfo info) {
  push(Start{destination, std::move(info)});
}
void ScriptedRunner::startTorrent(const std::string& name) {
  push(StartTorrent{name});
}
void ScriptedRunner::progress(DownloadProgress p) {
  push(std::move(p));
}
void ScriptedRunner::finish(DownloadResult r) {
  push(Finish{std::move(r)});
}
void ScriptedRunner::fail(std::exception_ptr e) {
  push(Fail{std::move(e)});
}
void ScriptedRunner::ignoreCancel(bool on) {
  std::lock_guard lock(mutex_);
  ignoreCancel_ = on;
  // Turning the setting off can make a past cancel take effect, so a waiting run() has to check
  // again.
  cv_.notify_all();
}

// entered_ stays true once set, so later calls return at once. False means that 10 seconds passed
// without a download().
bool ScriptedRunner::waitEntered() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, 10s, [&] { return entered_; });
}
bool ScriptedRunner::waitReturned() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, 10s, [&] { return returned_; });
}
bool ScriptedRunner::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}
Url ScriptedRunner::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}
std::vector<Url> ScriptedRunner::mirrors() const {
  std::lock_guard lock(mutex_);
  return mirrors_;
}
std::filesystem::path ScriptedRunner::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}
std::string ScriptedRunner::ownName() const {
  std::lock_guard lock(mutex_);
  return ownName_;
}
std::filesystem::path ScriptedRunner::resumeFile() const {
  std::lock_guard lock(mutex_);
  return resumeFile_;
}
// Returns a copy, which the test can call without holding the lock. It is empty if the HTTP
// overload was never entered.
HttpRunner::OnStart ScriptedRunner::keptHttpStart() const {
  std::lock_guard lock(mutex_);
  return httpStart_;
}
TorrentRunner::OnStart ScriptedRunner::keptTorrentStart() const {
  std::lock_guard lock(mutex_);
  return torrentStart_;
}
HttpRunner::OnProgress ScriptedRunner::keptProgress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::shared_ptr<HttpRunner> ScriptedRunnerFactory::makeHttp(const DownloadOptions& options) {
  auto r = std::make_shared<ScriptedRunner>(ScriptedRunner::Kind::http, options, TorrentOptions{});
  std::lock_guard lock(mutex_);
  // Numbers follow the order of making across both kinds: makeHttp() then makeTorrent() gives the
  // HTTP runner as 0 and the torrent runner as 1.
  made_.push_back(r);
  return r;
}

std::shared_ptr<TorrentRunner> ScriptedRunnerFactory::makeTorrent(const TorrentOptions& options) {
  auto r =
      std::make_shared<ScriptedRunner>(ScriptedRunner::Kind::torrent, DownloadOptions{}, options);
  std::lock_guard lock(mutex_);
  made_.push_back(r);
  return r;
}

size_t ScriptedRunnerFactory::count() const {
  std::lock_guard lock(mutex_);
  return made_.size();
}

std::shared_ptr<ScriptedRunner> ScriptedRunnerFactory::runner(size_t n) const {
  std::lock_guard lock(mutex_);
  if (n < made_.size()) return made_[n];
  return nullptr;
}

}  // namespace zelto::test
