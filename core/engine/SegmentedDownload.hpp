// One file fetched over many parallel byte-range requests into its part file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.hpp"
#include "engine/FileSink.hpp"
#include "engine/HTTPProbe.hpp"
#include "engine/ResumeStore.hpp"
#include "engine/SegmentPolicy.hpp"
#include "engine/SpeedMeter.hpp"
#include "engine/TransferError.hpp"
#include "engine/TransferTypes.hpp"
#include "engine/Validators.hpp"
#include "engine/WriteBlocks.hpp"
#include "platform/IoWorker.hpp"
#include "platform/MultiLoop.hpp"

namespace zelto {

// The inputs of one transfer; the downloader builds it.
struct SegmentedConfig {
  std::vector<Url> sources;    // [0] the primary URL after redirects, then accepted mirrors
  std::vector<Url> originals;  // the same URLs as first given
  std::optional<int64_t> total;
  bool ranged = false;  // only together with a known total
  DownloadOptions options;
  std::filesystem::path sidecarPath;  // the resume record
  std::string recordURL;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  std::optional<std::vector<ResumeRecord::Seg>> resumeSegments;
  // Parallel to sources: each one's validators as its probe saw them (the strong ones). A ranged
  // reply that shows others is a question, which sampled bytes answer before a byte of it is
  // written. Missing entries: nothing is known of that source.
  std::vector<Validators> validators;
  // The download's connections, where its probe and mirror check left theirs open; none: the
  // transfer's own.
  std::shared_ptr<http::Connections> connections;
  // Memory for body bytes received but not yet written; above this the connections pause
  // until the io worker has caught up, so a slow disk never stalls the loop itself. With the
  // ~16 MiB a 64-connection transfer takes besides, a process stays under 48 MB.
  int64_t writeBufferBytes = 28 * 1024 * 1024;
};

struct SegmentedOutcome {
  int64_t totalWritten = 0;  // resumed bytes included
  int64_t resumedBytes = 0;
  int64_t finalSize = 0;  // the total when known, else totalWritten
  int64_t peakConnections = 0;
};

class SegmentedDownload : private http::MultiLoop::Client {
 public:
  using Progress = std::function<void(const DownloadProgress&)>;

  // Starts nothing. The engine writes into `sink` and closes it when the run ends.
  SegmentedDownload(SegmentedConfig config, std::shared_ptr<FileSink> sink, Progress progress);
  ~SegmentedDownload();
  SegmentedDownload(const SegmentedDownload&) = delete;
  SegmentedDownload& operator=(const SegmentedDownload&) = delete;

  // Runs the transfer on the calling thread, once. Progress reports arrive on this thread
  // every 0.25 s, and a last one just before a successful return. Throws TransferError:
  // DownloadError cancelled, rangeNotHonored, exhaustedRetries, redirectRefused, io, or
  // fileChanged when the primary's bytes are found to be of another file (a claim then takes
  // the record's place: none of the bytes resume). A finished run leaves a claim of the final
  // size.
  SegmentedOutcome run();
  // Any thread, any time; never waits. run() then ends with cancelled, after saving the
  // resume record.
  void cancel();

 private:
  struct TaskInfo {
    size_t segment = 0;
    int64_t lane = 0;
    int64_t bodyPos = 0;  // file offset of the next body byte
    bool openEnded = false;
    long status = 0;
    std::optional<int64_t> announcedEnd;  // of a 206
    int64_t firstByte = 0;                // the first byte asked for
    size_t source = 0;                    // where it was sent; a hedge's may be another mirror
    bool hedge = false;                   // the segment's second request
    SteadyTime startedAt{};
    std::optional<SteadyTime> respondedAt;
    // Its reply's validators are not those known of its source: it waits, paused before its
    // first byte, for the question about its file.
    bool held = false;
    Validators validators;
    std::string from;      // where its bytes come from, after redirects
    bool resched = false;  // ended by us to go elsewhere: no failure counted
  };

  // Whether a reply whose validators are not its source's is of our file: the same windows of
  // the bytes already written, asked from where the reply came from, answer it.
  struct Question {
    size_t source = 0;
    std::string from;
    Validators validators;
    std::string changed;                     // the validator that differs, as the error names it
    std::vector<HTTPProbe::Window> windows;  // none yet: nothing on disk to compare with
    std::string onDisk;                      // the part file's bytes of the windows, in order
    size_t next = 0;                         // the window asked for
    size_t compared = 0;                     // bytes of onDisk found equal so far
    std::optional<http::MultiLoop::TaskId> task;
    std::string got;
    long status = 0;         // of the sample's reply
    bool otherFile = false;  // the sample's reply is of a file of another size
  };
  enum class Answer { same, differ, unanswered };
  // What the transfer learnt of each source.
  struct SourceState {
    std::vector<Validators> known;  // replies with one of these are of our file
    bool dropped = false;           // its bytes differ from ours: no more segments
    bool originalRefused = false;   // its URL as given leads to other bytes
    bool askAll = false;            // what it showed before belongs to another file
  };

  // MultiLoop::Client
  bool onResponse(http::MultiLoop::TaskId id, const http::ResponseHead& head) override;
  void onData(http::MultiLoop::TaskId id, const char* data, size_t size) override;
  bool wantsPause(http::MultiLoop::TaskId id, size_t size) override;
  void onComplete(http::MultiLoop::TaskId id, const std::optional<NetError>& error) override;
  void onRound() override;
  void onTick(SteadyTime now) override;
  bool done() const override { return finished_; }

  void setupLocked();
  void buildSegmentsLocked();
  Segment& appendSegmentLocked(int64_t start, std::optional<int64_t> end, int64_t current);
  void fillLocked();
  void startLocked(size_t segment, int64_t lane, bool hedge = false);
  // Asks again, on an idle lane, for the bytes of a segment whose request trickles.
  void hedgeLocked(SteadyTime now);
  void promoteHedgeLocked(Segment& segment, SteadyTime now);
  DownloadProgress snapshotLocked(double speed) const;
  std::optional<ResumeRecord> recordLocked() const;
  void finishLocked();
  void failLocked(const TransferError& error);
  bool handleFailureLocked(size_t segment, const std::optional<NetError>& error);
  void noteCapacityLocked(int64_t streaming);
  void tick(SteadyTime now);
  void shedQueuedLocked(SteadyTime now);
  int64_t busyLanes() const { return laneCount_ - static_cast<int64_t>(freeLanes_.size()); }
  int64_t streamingCount() const;
  bool allComplete() const;
  void setFinished();
  // Body bytes travel loop -> batch -> io worker -> pwrite -> completion -> `written`.
  void queueWriteLocked(size_t segment, const char* data, int64_t n, int64_t offset);
  void flushWritesLocked();
  void drainWritesLocked();
  std::optional<TransferError> applyWritesLocked();  // completions into `written`
  void dropWritesLocked();
  // Questions about replies.
  bool agreesLocked(size_t source, const Validators& v) const;
  void pollQuestionLocked();
  void startSampleLocked();
  bool onSampleResponse(const http::ResponseHead& head);
  void onSampleData(const char* data, size_t size);
  void onSampleComplete(const std::optional<NetError>& error);
  void answerLocked(Answer answer, const std::optional<NetError>& error = std::nullopt);
  void rejudgeHeldLocked();
  void releaseLocked(http::MultiLoop::TaskId id, TaskInfo& t);
  int64_t liveSource(int64_t from) const;
  void updateHeldBack(size_t segment);

  const SegmentedConfig cfg_;
  const std::shared_ptr<FileSink> sink_;
  const Progress progress_;
  const std::string host_;  // of the primary URL, for HostLimits

  // Guards only these: cancel() may come from any thread.
  mutable std::mutex mutex_;
  bool cancelRequested_ = false;
  bool ran_ = false;
  bool finished_ = false;  // written on the loop thread under mutex_

  // Everything below belongs to the loop thread.
  IoWorker io_{"zelto.io"};
  http::MultiLoop loop_;
  int64_t laneCount_ = 0;
  std::vector<int64_t> freeLanes_;  // a stack: lane 0 is taken first
  int64_t laneLimit_ = 1;
  std::vector<Segment> segments_;
  std::map<http::MultiLoop::TaskId, TaskInfo> tasks_;
  int64_t nextId_ = 0;
  int64_t sourceCursor_ = 0;
  std::optional<int64_t> total_;
  int64_t received_ = 0;
  int64_t resumedBytes_ = 0;
  SteadyTime runStart_{};
  int64_t peak_ = 0;
  SteadyTime lastSave_;
  std::shared_ptr<std::atomic<bool>> writebackQueued_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<SteadyTime> lastThrottle_;  // none: never throttled
  bool sawCapacityLimit_ = false;
  SpeedMeter meter_;
  std::mt19937_64 rng_;
  std::optional<TransferError> error_;
  std::optional<SegmentedOutcome> outcome_;
  std::optional<DownloadProgress> finalReport_;

  struct WriteChunk {
    size_t segment = 0;
    uint64_t epoch = 0;
    int64_t offset = 0;
    std::shared_ptr<char> block;  // keeps the bytes' block out of the pool
    const char* data = nullptr;
    size_t size = 0;
  };
  struct WriteDone {
    size_t segment = 0;
    uint64_t epoch = 0;
    int64_t end = 0;  // exclusive; 0 with nothing written
    int64_t released = 0;
  };
  // Shared with the io worker.
  struct WriteQueue {
    std::mutex mutex;
    std::vector<WriteDone> done;
    std::optional<TransferError> error;
    std::atomic<bool> discard{false};
  };
  std::shared_ptr<WriteQueue> writes_ = std::make_shared<WriteQueue>();
  std::shared_ptr<WriteBlocks> blocks_ = WriteBlocks::make();
  std::shared_ptr<char> block_;  // being filled
  // Memory the blocks in use take, the current one's free part included.
  int64_t heldBlockBytes() const;
  size_t blockUsed_ = 0;
  std::vector<WriteChunk> batch_;
  int64_t batchBytes_ = 0;
  int64_t buffered_ = 0;                      // handed to the io worker, not yet reported back
  std::set<http::MultiLoop::TaskId> paused_;  // for the write buffer
  std::map<size_t, uint64_t> restarts_;       // per segment: a single stream that started over

  std::vector<SourceState> sourceStates_;
  std::optional<Question> question_;
  std::set<http::MultiLoop::TaskId> resumeLater_;  // released from a question inside a callback
};

}  // namespace zelto
