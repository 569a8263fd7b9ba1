// Runners whose transfers the test scripts step by step: each download() runs on the manager's
// runner thread and performs the queued commands in order (start, progress, finish, fail).
// A cancel ends it as cancelled once the queue is empty, unless told to ignore cancels.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "manager/RunnerFactory.hpp"

namespace zelto::test {

class ScriptedRunner : public HttpRunner, public TorrentRunner {
 public:
  enum class Kind { http, torrent };
  ScriptedRunner(Kind kind, DownloadOptions http, TorrentOptions torrent)
      : kind(kind), httpOptions(std::move(http)), torrentOptions(torrent) {}

  const Kind kind;
  const DownloadOptions httpOptions;
  const TorrentOptions torrentOptions;

  DownloadResult download(const Url& url, const std::vector<Url>& mirrors,
                          const std::filesystem::path& target, HttpRunner::OnStart onStart,
                          HttpRunner::OnProgress onProgress) override;
  DownloadResult download(const Url& source, const std::filesystem::path& folder,
                          const std::string& ownName, const std::filesystem::path& resumeFile,
                          TorrentRunner::OnStart onStart,
                          TorrentRunner::OnProgress onProgress) override;
  void cancel() override;

  // Script; callable from the test thread at any time.
  void start(const std::filesystem::path& destination, RemoteInfo info = {});
  void startTorrent(const std::string& name);
  void progress(DownloadProgress p);
  void finish(DownloadResult r);
  void fail(std::exception_ptr e);
  template <class E>
  void fail(E e) {
    fail(std::make_exception_ptr(std::move(e)));
  }
  void ignoreCancel(bool on);

  // Observation.
  bool waitEntered();  // download() was called (10 s bound)
  bool waitReturned();
  bool cancelled() const;
  Url url() const;
  std::vector<Url> mirrors() const;
  std::filesystem::path target() const;
  std::string ownName() const;  // a torrent's, as the manager handed it over
  std::filesystem::path resumeFile() const;
  // The callbacks the manager handed over, to call them at odd moments (after the end).
  HttpRunner::OnStart keptHttpStart() const;
  TorrentRunner::OnStart keptTorrentStart() const;
  HttpRunner::OnProgress keptProgress() const;

 private:
  struct Start {
    std::filesystem::path destination;
    RemoteInfo info;
  };
  struct StartTorrent {
    std::string name;
  };
  struct Finish {
    DownloadResult result;
  };
  struct Fail {
    std::exception_ptr error;
  };
  using Command = std::variant<Start, StartTorrent, DownloadProgress, Finish, Fail>;
  void push(Command c);
  DownloadResult run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Command> queue_;
  bool entered_ = false;
  bool returned_ = false;
  bool cancelled_ = false;
  bool ignoreCancel_ = false;
  Url url_;
  std::vector<Url> mirrors_;
  std::filesystem::path target_;
  std::string ownName_;
  std::filesystem::path resumeFile_;
  HttpRunner::OnStart httpStart_;
  TorrentRunner::OnStart torrentStart_;
  HttpRunner::OnProgress progress_;
};

class ScriptedRunnerFactory : public RunnerFactory {
 public:
  std::shared_ptr<HttpRunner> makeHttp(const DownloadOptions& options) override;
  std::shared_ptr<TorrentRunner> makeTorrent(const TorrentOptions& options) override;

  size_t count() const;
  // The n-th runner made (from 0), or null when fewer were made.
  std::shared_ptr<ScriptedRunner> runner(size_t n) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedRunner>> made_;
};

}  // namespace zelto::test
