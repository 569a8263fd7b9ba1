#include "engine/SegmentedDownload.hpp"

#include <algorithm>
#include <cstring>

#include "base/Log.hpp"
#include "engine/HTTPProbe.hpp"
#include "engine/HostLimits.hpp"
#include "platform/TestPoints.hpp"

namespace zelto {

using namespace std::chrono_literals;
using TaskId = http::MultiLoop::TaskId;

namespace {

constexpr auto kTickInterval = 250ms;
// A ranged request that brings in this many bytes clears its segment's retry count in onData.
constexpr int64_t kProgressResetBytes = 262144;
// Contiguous body bytes handed to the io worker in one job.
constexpr int64_t kWriteBatchBytes = 1024 * 1024;

SteadyTime after(SteadyTime now, double seconds) {
  // The cast turns fractional seconds into the clock's own ticks, so that the sum is still a
  // SteadyTime.
  return now +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// An empty source list is tolerated here, hence the guard around host_; run() is what rejects it.
// The limits and meter set here are set again in setupLocked.
SegmentedDownload::SegmentedDownload(SegmentedConfig config, std::shared_ptr<FileSink> sink,
                                     Progress progress)
    : cfg_(std::move(config)),
      sink_(std::move(sink)),
      progress_(std::move(progress)),
      host_(cfg_.sources.empty() ? std::string() : cfg_.sources[0].host()),
      laneLimit_(cfg_.ranged ? cfg_.options.connections : 1),
      total_(cfg_.total),
      lastSave_(SteadyClock::now()),
      meter_(0, SteadyClock::now()),
      rng_(std::random_device{}()) {}

SegmentedDownload::~SegmentedDownload() = default;

void SegmentedDownload::cancel() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Nothing else is touched here, because segments and tasks belong to the loop's callbacks. The
  // wakeup makes the loop notice the flag without waiting for the next tick.
  cancelRequested_ = true;
  loop_.wakeup();
}

void SegmentedDownload::setFinished() {
  // The lock is for cancel(), which reads finished_ under it. The callbacks read the flag without
  // locking, so it must be set only on the thread that runs them.
  std::lock_guard lock(mutex_);
  finished_ = true;
}

SegmentedOutcome SegmentedDownload::run() {
  {
    std::lock_guard lock(mutex_);
    if (ran_) throw TransferError(DownloadError::cancelled());
    ran_ = true;
  }
  if (cfg_.sources.empty() || cfg_.originals.size() < cfg_.sources.size()) {
    throw TransferError(DownloadError::io("no source to download from"));
  }
  io_.start();
  try {
    loop_.open(cfg_.connections);
  } catch (const PlatformError& e) {
    failLocked(e);
  }
  if (!finished_) {
    setupLocked();
    try {
      platformCall([&] { loop_.run(*this, kTickInterval); });
    } catch (const TransferError& e) {
      failLocked(e);
    }
  }
  loop_.close();
  io_.stopAndJoin();
  if (error_) throw *error_;
  if (!outcome_) throw TransferError(DownloadError::cancelled());
  if (finalReport_ && progress_) progress_(*finalReport_);
  return *outcome_;
}

// --- Setup and plan -------------------------------------------------------------------------

void SegmentedDownload::setupLocked() {
  onRound();  // a cancel before run() ends it here, before any request
  if (finished_) return;
  const SteadyTime now = SteadyClock::now();
  laneCount_ = cfg_.ranged ? cfg_.options.connections : 1;
  freeLanes_.clear();
  for (int64_t lane = laneCount_ - 1; lane >= 0; --lane) freeLanes_.push_back(lane);
  laneLimit_ = laneCount_;
  if (cfg_.ranged) {
    if (std::optional<int64_t> cap = HostLimits::get(host_)) {
      laneLimit_ = std::max<int64_t>(std::min(*cap, laneLimit_), 1);
      lastThrottle_ = now;
    }
  }
  sourceStates_.assign(cfg_.sources.size(), SourceState{});
  for (size_t i = 0; i < sourceStates_.size() && i < cfg_.validators.size(); ++i) {
    sourceStates_[i].known.push_back(cfg_.validators[i]);
  }
  buildSegmentsLocked();
  received_ = 0;
  for (const Segment& s : segments_) received_ += s.current - s.start;
  resumedBytes_ = received_;
  runStart_ = now;
  meter_ = SpeedMeter(received_, now);
  if (!allComplete()) {
    fillLocked();
  } else {
    finishLocked();
  }
}

void SegmentedDownload::buildSegmentsLocked() {
  if (cfg_.resumeSegments && !cfg_.resumeSegments->empty()) {
    std::vector<ResumeRecord::Seg> segs = *cfg_.resumeSegments;
    std::stable_sort(segs.begin(), segs.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    // The stored current is the written mark at the time of saving, so fetching goes on from bytes
    // the record vouches for.
    for (const auto& s : segs) appendSegmentLocked(s.start, s.end, s.current);
    return;
  }
  for (const segmented::Range& r : segmented::initialPlan(
           total_, cfg_.ranged, cfg_.options.connections, cfg_.options.minSegmentSize)) {
    appendSegmentLocked(r.start, r.end, r.current);
  }
}

Segment& SegmentedDownload::appendSegmentLocked(int64_t start, std::optional<int64_t> end,
                                                int64_t current) {
  Segment s;
  s.id = nextId_++;
  s.start = start;
  s.end = end;
  s.current = current;
  s.written = current;
  s.source = liveSource(sourceCursor_++ % static_cast<int64_t>(cfg_.sources.size()));
  s.startedAt = SteadyClock::now();
  segments_.push_back(s);
  return segments_.back();
}

bool SegmentedDownload::allComplete() const {
  return std::all_of(segments_.begin(), segments_.end(),
                     [](const Segment& s) { return s.complete(); });
}

int64_t SegmentedDownload::streamingCount() const {
  // responseAt stays set after a request ends, until startLocked clears it, so task has to be
  // checked as well.
  return std::count_if(segments_.begin(), segments_.end(),
                       [](const Segment& s) { return s.task && s.responseAt; });
}

// --- Starting requests ----------------------------------------------------------------------

void SegmentedDownload::fillLocked() {
  if (finished_) return;
  const SteadyTime now = SteadyClock::now();
  for (;;) {
    if (finished_ || freeLanes_.empty() || busyLanes() >= laneLimit_) return;
    auto ready = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) {
      return !s.complete() && !s.lane && (!s.notBefore || *s.notBefore <= now);
    });
    if (ready != segments_.end()) {
      int64_t lane = freeLanes_.back();
      freeLanes_.pop_back();
      startLocked(static_cast<size_t>(ready - segments_.begin()), lane);
      continue;
    }
    if (!cfg_.ranged || !cfg_.options.dynamicSplit) return;
    // A waiting segment gets the next free lane; splitting now would take it.
    if (std::any_of(segments_.begin(), segments_.end(),
                    [](const Segment& s) { return !s.complete() && !s.lane; })) {
      return;
    }
    // While the disk holds the connections back, more of them cannot go faster; and a
    // request's bytes already in the buffers on the way would be fetched twice.
    if (!paused_.empty()) return;
    std::optional<segmented::Victim> victim =
        segmented::pickVictim(segments_, meter_.ewma, cfg_.options.minSegmentSize, now);
    if (!victim) return;
    const int64_t newStart = segments_[victim->index].current + victim->keep;
    const std::optional<int64_t> oldEnd = segments_[victim->index].end;
    // The running request is left alone: its bytes past the new end are dropped.
    segments_[victim->index].end = newStart - 1;
    appendSegmentLocked(newStart, oldEnd, newStart);
    Log::debug([&] {
      return "segment " + std::to_string(segments_[victim->index].id) + " split at " +
             std::to_string(newStart) + " into segment " + std::to_string(segments_.back().id);
    });
    int64_t lane = freeLanes_.back();
    freeLanes_.pop_back();
    startLocked(segments_.size() - 1, lane);
  }
}

void SegmentedDownload::startLocked(size_t index, int64_t lane, bool hedge) {
  Segment& s = segments_[index];
  if (!hedge) {
    s.lane = lane;
    s.source = liveSource(s.source);
  }
  // A hedge goes to the next mirror when there is one: another server is the better bet.
  const size_t src = static_cast<size_t>(
      hedge ? liveSource((s.source + 1) % static_cast<int64_t>(cfg_.sources.size())) : s.source);
  const bool original = s.retries >= 3 && !sourceStates_[src].originalRefused;
  const Url& url = original ? cfg_.originals[src] : cfg_.sources[src];
  http::MultiLoop::TaskId id = 0;
  try {
    http::Request request = HTTPProbe::request(url, cfg_.options, cfg_.originals[0]);
    if (cfg_.ranged) {
      // No If-Range: a reply of another version is recognised by its validators and bytes,
      // where If-Range would turn it into a 200 of the whole file.
      request.set("Range", "bytes=" + std::to_string(s.current) + "-" +
                               (s.end ? std::to_string(*s.end) : std::string()));
    }
    id = platformCall([&] { return loop_.start(request); });
  } catch (const TransferError& e) {
    if (!hedge) s.lane.reset();
    freeLanes_.push_back(lane);
    failLocked(e);
    return;
  }
  const SteadyTime now = SteadyClock::now();
  TaskInfo& t = tasks_[id];
  t.segment = index;
  t.lane = lane;
  t.bodyPos = t.firstByte = s.current;
  t.source = src;
  t.hedge = hedge;
  t.startedAt = now;
  peak_ = std::max(peak_, busyLanes());
  if (hedge) {
    s.hedge = id;
    return;
  }
  s.task = id;
  s.lastStatus = 0;
  s.retryAfter = 0;
  s.fullBody = false;
  s.runBytes = 0;
  s.startedAt = now;
  s.responseAt.reset();
  s.shedding = false;
  s.heldBack = false;
}

// --- Callbacks ------------------------------------------------------------------------------

bool SegmentedDownload::onResponse(TaskId id, const http::ResponseHead& head) {
  if (finished_) return false;
  if (question_ && question_->task == id) return onSampleResponse(head);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  TaskInfo& t = it->second;
  Segment& s = segments_[t.segment];
  const SteadyTime now = SteadyClock::now();
  t.respondedAt = now;
  if (!t.hedge) {
    s.responseAt = now;
    s.paceSince = now;
    s.paceFrom = s.current;
  }
  if (head.refusedRedirect) {
    // A hedge just ends: the segment's own request goes on, and meets the redirect itself.
    if (!t.hedge) failLocked(DownloadError::redirectRefused(*head.refusedRedirect));
    return false;
  }
  segmented::ReplyInput in;
  in.ranged = cfg_.ranged;
  in.status = head.status;
  in.contentRange = head.value("Content-Range");
  in.expectedLength = head.expectedContentLength();
  in.segmentStart = s.start;
  in.segmentEnd = s.end;
  in.segmentCurrent = t.firstByte;
  in.total = total_;
  in.segmentCount = segments_.size();
  const segmented::ReplyDecision d = segmented::decideReply(in);
  const size_t src = t.source;
  if (d.verdict == segmented::ReplyVerdict::reject && d.otherTotal) {
    // A file of another size is another file, whichever request shows it: the primary's
    // changed; a mirror or a URL it was redirected to serves no more.
    if (head.effectiveURL == cfg_.sources[0].text()) {
      failLocked(DownloadError::fileChanged("size"));
      return false;
    }
    if (src != 0 && head.effectiveURL == cfg_.sources[src].text()) {
      sourceStates_[src].dropped = true;
      Log::warn([&] {
        return "mirror dropped, its file changed during the download: " +
               cfg_.originals[src].text();
      });
    } else {
      sourceStates_[src].originalRefused = true;
    }
    t.resched = true;
    return false;
  }
  // A hedge that is refused, or not answered with its range, just ends; the first request goes
  // on as before.
  if (t.hedge && (d.verdict != segmented::ReplyVerdict::allow || d.learnedEnd)) return false;
  switch (d.verdict) {
    case segmented::ReplyVerdict::allow:
      t.bodyPos = d.bodyStart;
      t.openEnded = d.openEnded;
      t.status = head.status;
      t.announcedEnd = d.announcedEnd;
      s.fullBody = d.fullBody;
      if (d.learnedEnd) {
        s.end = *d.learnedEnd;
        total_ = *d.learnedEnd + 1;
      }
      // A single stream starts over from byte 0 after every break: nothing of two versions
      // can meet in it. A ranged reply, a hedge's too, must be of the file whose bytes are
      // already there.
      if (cfg_.ranged) {
        Validators v = Validators::of(head);
        if (!agreesLocked(src, v)) {
          t.held = true;
          t.validators = std::move(v);
          t.from = head.effectiveURL;
          updateHeldBack(t.segment);
        }
      }
      return true;
    case segmented::ReplyVerdict::rangeNotHonored:
      failLocked(DownloadError::rangeNotHonored());
      return false;
    case segmented::ReplyVerdict::reject:
      s.lastStatus = head.status == 0 ? -1 : head.status;
      if (head.status != 0) {
        if (std::optional<std::string> v = head.value("Retry-After")) {
          s.retryAfter = segmented::parseRetryAfter(*v);
        }
      }
      return false;
  }
  return false;
}

void SegmentedDownload::onData(TaskId id, const char* data, size_t size) {
  if (finished_) return;
  if (question_ && question_->task == id) {
    onSampleData(data, size);
    return;
  }
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  TaskInfo& t = it->second;
  Segment& s = segments_[t.segment];
  if (s.task != id && s.hedge != id) return;
  int64_t pos = t.bodyPos;
  int64_t n = static_cast<int64_t>(size);
  t.bodyPos += n;
  // A body of unknown length that runs past the known size is not the file we planned for.
  if (t.openEnded && total_ && pos + n > *total_) {
    if (cfg_.ranged) {
      failLocked(DownloadError::rangeNotHonored());
    } else {
      s.lastStatus = t.status;
      loop_.stop(id);
    }
    return;
  }
  if (s.complete()) return;
  // A 200 body restarts at the segment's start, and of a segment's two requests the one behind
  // brings bytes already there: pass over them.
  if (pos < s.current) {
    int64_t skip = std::min(n, s.current - pos);
    data += skip;
    n -= skip;
    pos += skip;
    if (n == 0) return;
  }
  if (pos != s.current) {  // would place bytes at the wrong offset
    loop_.stop(id);
    return;
  }
  if (s.end) n = std::min(n, s.remaining());
  // Bytes past the range a 206 announced are not of that range.
  if (t.announcedEnd) {
    if (s.current > *t.announcedEnd) {
      loop_.stop(id);
      return;
    }
    n = std::min(n, *t.announcedEnd - s.current + 1);
  }
  const int64_t offset = s.current;
  s.current += n;
  s.runBytes += n;
  received_ += n;
  if (cfg_.ranged && s.retries >= 1 && s.runBytes >= kProgressResetBytes) s.retries = 0;
  queueWriteLocked(t.segment, data, n, offset);
  if (s.complete()) {
    // An open-ended body that reached the end of the file must also end there. A reply that
    // ends here anyway is let end: stopping it would close its connection.
    const bool awaitEnd = t.openEnded && total_ && *s.end == *total_ - 1;
    const bool endsHere = t.announcedEnd ? *t.announcedEnd == *s.end
                                         : !t.openEnded && total_ && *s.end == *total_ - 1;
    if (!awaitEnd && !endsHere) loop_.stop(id);
    // The other request for these bytes lost the race.
    for (std::optional<TaskId> other : {s.task, s.hedge}) {
      if (other && *other != id) loop_.stop(*other);
    }
  }
}

void SegmentedDownload::onComplete(TaskId id, const std::optional<NetError>& error) {
  if (question_ && question_->task == id) {
    question_->task.reset();
    if (!finished_) onSampleComplete(error);
    return;
  }
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  const TaskInfo t = it->second;
  tasks_.erase(it);
  paused_.erase(id);
  resumeLater_.erase(id);
  Segment& s = segments_[t.segment];
  freeLanes_.push_back(t.lane);
  if (t.hedge) {
    if (s.hedge == id) s.hedge.reset();
  } else {
    if (s.task == id) s.task.reset();
    if (s.lane == t.lane) s.lane.reset();
  }
  updateHeldBack(t.segment);
  if (finished_) return;
  const SteadyTime now = SteadyClock::now();
  if (t.hedge || (s.hedge && !s.complete())) {
    // A hedge that ends short costs nothing, and the next one waits for a new slow window; a
    // first request that ends while its hedge goes on leaves it in its place. No failure is
    // counted either way.
    if (t.hedge) {
      s.paceSince = now;
      s.paceFrom = s.current;
    } else {
      promoteHedgeLocked(s, now);
      updateHeldBack(t.segment);  // the hedge may wait for a question, or for the disk
    }
    fillLocked();
    if (!finished_ && busyLanes() == 0 && allComplete()) finishLocked();
    return;
  }
  // A 206 that delivered every byte it announced succeeded, however short of the segment's
  // end it stopped: the rest is asked for at once.
  const bool servedAll = t.announcedEnd && s.current > *t.announcedEnd && s.lastStatus == 0;
  if (t.resched) {
    s.notBefore.reset();  // at once, from where it may still go
  } else if (s.shedding) {
    s.shedding = false;
    if (!s.complete()) s.notBefore = now + 1s;
  } else if (servedAll && !s.complete()) {
    s.notBefore.reset();
  } else if (!s.complete()) {
    if (!s.end && !error && s.lastStatus == 0) {
      // The body ended normally: now the size is known.
      s.end = s.current - 1;
      total_ = s.current;
    } else if (!handleFailureLocked(t.segment, error)) {
      return;
    }
  }
  fillLocked();
  if (!finished_ && busyLanes() == 0 && allComplete()) finishLocked();
}

void SegmentedDownload::promoteHedgeLocked(Segment& s, SteadyTime now) {
  const TaskInfo& h = tasks_.at(*s.hedge);
  s.task = s.hedge;
  s.hedge.reset();
  s.lane = h.lane;
  s.source = static_cast<int64_t>(h.source);
  s.lastStatus = 0;
  s.retryAfter = 0;
  s.fullBody = false;
  s.runBytes = 0;
  s.startedAt = h.startedAt;
  s.responseAt = h.respondedAt;
  s.paceSince = now;
  s.paceFrom = s.current;
}

// --- Hedging --------------------------------------------------------------------------------

void SegmentedDownload::hedgeLocked(SteadyTime now) {
  if (!cfg_.ranged) return;
  const double elapsed = std::chrono::duration<double>(now - runStart_).count();
  const double laneShare = elapsed > 0 ? static_cast<double>(received_ - resumedBytes_) / elapsed /
                                             static_cast<double>(laneCount_)
                                       : 0;
  std::optional<size_t> pick;
  for (size_t i = 0; i < segments_.size(); ++i) {
    Segment& s = segments_[i];
    if (!s.task || !s.responseAt || s.hedge || !s.end || s.complete()) continue;
    if (s.heldBack) {
      // Slow because we hold it: its window starts again once it goes on.
      s.paceSince = now;
      s.paceFrom = s.current;
      continue;
    }
    switch (segmented::pace(s, laneShare, now)) {
      case segmented::Pace::steady:
        s.paceSince = now;
        s.paceFrom = s.current;
        break;
      case segmented::Pace::watching:
        break;
      case segmented::Pace::trickling:
        if (!pick || s.remaining() > segments_[*pick].remaining()) pick = i;
        break;
    }
  }
  // Only a lane that nothing else waits for: splitting and retries come first. While the disk
  // holds connections back, another one brings nothing sooner.
  if (!pick || freeLanes_.empty() || busyLanes() >= laneLimit_ || !paused_.empty()) return;
  if (std::any_of(segments_.begin(), segments_.end(),
                  [](const Segment& s) { return !s.complete() && !s.lane; })) {
    return;
  }
  Log::debug([&] {
    return "segment " + std::to_string(segments_[*pick].id) + " trickles; asking again from " +
           std::to_string(segments_[*pick].current);
  });
  int64_t lane = freeLanes_.back();
  freeLanes_.pop_back();
  startLocked(*pick, lane, true);
}

// --- Failures and capacity ------------------------------------------------------------------

bool SegmentedDownload::handleFailureLocked(size_t index, const std::optional<NetError>& error) {
  Segment& s = segments_[index];
  const SteadyTime now = SteadyClock::now();
  if (error && cfg_.ranged && error->isTimeout && !s.responseAt && streamingCount() > 0) {
    // Others stream while this one never got an answer: the server holds it in a queue.
    noteCapacityLocked(streamingCount());
    s.notBefore = now + 1s;
    return true;
  }
  s.retries += 1;
  if (s.retries > cfg_.options.maxRetries) {
    failLocked(DownloadError::exhaustedRetries(segmented::exhaustedReason(s.lastStatus, error)));
    return false;
  }
  if (s.lastStatus == 503 || s.lastStatus == 429) {
    laneLimit_ = segmented::limitAfterBusyReply(laneLimit_, busyLanes());
    lastThrottle_ = now;
    sawCapacityLimit_ = true;
    HostLimits::set(host_, laneLimit_);
  }
  if (!cfg_.ranged && s.current > s.start) {
    // A single stream can only start over.
    received_ -= s.current - s.start;
    s.current = s.start;
    s.written = s.start;
    ++restarts_[index];  // writes still queued for the old stream no longer count
  }
  s.notBefore = after(now, segmented::backoffDelay(s.retries, s.retryAfter, rng_));
  if (cfg_.sources.size() > 1) {
    s.source = liveSource((s.source + 1) % static_cast<int64_t>(cfg_.sources.size()));
  }
  Log::debug([&] {
    return "segment " + std::to_string(s.id) + " retry " + std::to_string(s.retries) + " status " +
           std::to_string(s.lastStatus) + " " + (error ? error->text : "");
  });
  return true;
}

void SegmentedDownload::noteCapacityLocked(int64_t streaming) {
  laneLimit_ = segmented::limitAfterCapacity(laneLimit_, streaming);
  // Restarts the 15 quiet seconds that tick() waits for before it raises the limit again.
  lastThrottle_ = SteadyClock::now();
  sawCapacityLimit_ = true;
  HostLimits::set(host_, laneLimit_);
}

// --- Tick -----------------------------------------------------------------------------------

void SegmentedDownload::onRound() {
  bool cancel = false;
  {
    std::lock_guard lock(mutex_);
    cancel = cancelRequested_ && !finished_;
  }
  if (cancel) {
    failLocked(DownloadError::cancelled());
    return;
  }
  if (finished_) return;
  drainWritesLocked();
  if (finished_) return;
  flushWritesLocked();
  pollQuestionLocked();
  if (finished_) return;
  std::set<TaskId> resume;
  resume.swap(resumeLater_);
  for (TaskId id : resume) loop_.resume(id);
}

// --- Writes -----------------------------------------------------------------------------------

bool SegmentedDownload::wantsPause(TaskId id, size_t size) {
  if (finished_) return false;
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;  // a sample
  if (it->second.held) return true;
  // With nothing on its way to the disk the bytes always go through, however large the piece:
  // no write would ever end the pause.
  if (buffered_ + batchBytes_ == 0) return false;
  // The cap counts the blocks held, not the bytes in them, so that it bounds the memory.
  const size_t room = block_ ? WriteBlocks::kBlockBytes - blockUsed_ : 0;
  const size_t newBlocks =
      size <= room ? 0 : (size - room + WriteBlocks::kBlockBytes - 1) / WriteBlocks::kBlockBytes;
  if (newBlocks == 0 ||
      heldBlockBytes() + static_cast<int64_t>(newBlocks * WriteBlocks::kBlockBytes) <=
          cfg_.writeBufferBytes) {
    return false;
  }
  paused_.insert(id);
  updateHeldBack(it->second.segment);
  return true;
}

int64_t SegmentedDownload::heldBlockBytes() const {
  return static_cast<int64_t>(blocks_->live() * WriteBlocks::kBlockBytes);
}

void SegmentedDownload::queueWriteLocked(size_t segment, const char* data, int64_t n,
                                         int64_t offset) {
  const uint64_t epoch = restarts_[segment];
  while (n > 0) {
    if (!block_ || blockUsed_ == WriteBlocks::kBlockBytes) {
      block_ = blocks_->take();
      blockUsed_ = 0;
    }
    const size_t part = std::min(static_cast<size_t>(n), WriteBlocks::kBlockBytes - blockUsed_);
    char* to = block_.get() + blockUsed_;
    std::memcpy(to, data, part);
    blockUsed_ += part;
    // Bytes that follow the last chunk in the file and in the block join it: one pwrite.
    WriteChunk* last = batch_.empty() ? nullptr : &batch_.back();
    if (last && last->segment == segment && last->epoch == epoch &&
        last->offset + static_cast<int64_t>(last->size) == offset &&
        last->data + last->size == to) {
      last->size += part;
    } else {
      batch_.push_back(WriteChunk{segment, epoch, offset, block_, to, part});
    }
    batchBytes_ += static_cast<int64_t>(part);
    data += part;
    offset += static_cast<int64_t>(part);
    n -= static_cast<int64_t>(part);
    if (batchBytes_ >= kWriteBatchBytes) flushWritesLocked();
  }
}

void SegmentedDownload::flushWritesLocked() {
  if (batch_.empty()) return;
  buffered_ += batchBytes_;
  batchBytes_ = 0;
  io_.post([sink = sink_, queue = writes_, chunks = std::move(batch_), loop = &loop_]() mutable {
    std::vector<WriteDone> done;
    std::optional<TransferError> error;
    for (const WriteChunk& c : chunks) {
      WriteDone d{c.segment, c.epoch, 0, static_cast<int64_t>(c.size)};
      if (!error && !queue->discard.load()) {
        try {
          sink->write(c.data, c.size, c.offset);
          d.end = c.offset + static_cast<int64_t>(c.size);
        } catch (const TransferError& e) {
          error = e;
        }
      }
      done.push_back(d);
    }
    chunks.clear();  // the blocks are free again before the loop hears of it
    {
      std::lock_guard lock(queue->mutex);
      queue->done.insert(queue->done.end(), done.begin(), done.end());
      if (error && !queue->error) queue->error = std::move(error);
    }
    loop->wakeup();
  });
  batch_.clear();
}

std::optional<TransferError> SegmentedDownload::applyWritesLocked() {
  std::vector<WriteDone> done;
  std::optional<TransferError> error;
  {
    std::lock_guard lock(writes_->mutex);
    done.swap(writes_->done);
    error = std::move(writes_->error);
    writes_->error.reset();
  }
  for (const WriteDone& d : done) {
    buffered_ -= d.released;
    // Skips failed chunks, whose end is 0, and those queued before a restart, which would put
    // written ahead of what the new stream has delivered.
    if (d.end > 0 && d.epoch == restarts_[d.segment]) {
      Segment& s = segments_[d.segment];
      s.written = std::max(s.written, d.end);
    }
  }
  return error;
}

void SegmentedDownload::drainWritesLocked() {
  if (std::optional<TransferError> error = applyWritesLocked()) {
    failLocked(DownloadError::io(error->description()));
    return;
  }
  if (!paused_.empty() &&
      (buffered_ + batchBytes_ == 0 || heldBlockBytes() <= cfg_.writeBufferBytes / 2)) {
    std::set<TaskId> resume;
    resume.swap(paused_);
    for (TaskId id : resume) {
      auto it = tasks_.find(id);
      if (it != tasks_.end()) updateHeldBack(it->second.segment);
      loop_.resume(id);
    }
  }
}

void SegmentedDownload::dropWritesLocked() {
  writes_->discard.store(true);
  batch_.clear();
  block_.reset();
  batchBytes_ = 0;
}

void SegmentedDownload::onTick(SteadyTime now) {
  tick(now);
}

void SegmentedDownload::tick(SteadyTime now) {
  if (finished_) return;
  const double speed = meter_.sample(received_, now);
  shedQueuedLocked(now);
  if (segmented::shouldRaiseLimit(laneLimit_, laneCount_, lastThrottle_, now)) {
    ++laneLimit_;
    lastThrottle_ = now;
  }
  fillLocked();
  hedgeLocked(now);
  if (finished_) return;
  // Keeps the disk busy between the record saves' syncs instead of leaving it all to them.
  if (!writebackQueued_->exchange(true)) {
    io_.post([sink = sink_, queued = writebackQueued_] {
      sink->startWriteback();
      queued->store(false);
    });
  }
  if (now - lastSave_ >= 1s) {
    if (std::optional<ResumeRecord> record = recordLocked()) {
      lastSave_ = now;
      io_.post([sink = sink_, record = std::move(*record), path = cfg_.sidecarPath] {
        // The record counts only bytes written before this sync; none after a failed one.
        if (sink->isClosed()) return;
        if (sink->flush(false)) ResumeStore::save(record, path);
      });
    }
  }
  DownloadProgress snapshot = snapshotLocked(speed);
  if (progress_) progress_(snapshot);
}

void SegmentedDownload::shedQueuedLocked(SteadyTime now) {
  if (!cfg_.ranged) return;
  std::vector<size_t> shed = segmented::shedSelection(segments_, now);
  if (shed.empty()) return;
  for (size_t i : shed) {
    // Has to be set before the stopped request reaches onComplete, which would otherwise count the
    // stop as a failure and use up a retry.
    segments_[i].shedding = true;
    loop_.stop(*segments_[i].task);
  }
  // The requests just stopped had no reply yet, so the count holds only those that do stream, and
  // there is at least one.
  noteCapacityLocked(streamingCount());
  Log::debug([&] {
    return "server queued " + std::to_string(shed.size()) + " connection(s); holding at " +
           std::to_string(laneLimit_);
  });
}

// --- Questions about replies ----------------------------------------------------------------

bool SegmentedDownload::agreesLocked(size_t source, const Validators& v) const {
  bool differs = false;
  for (const Validators& known : sourceStates_[source].known) {
    switch (compare(known, v)) {
      case Agreement::same:
        return true;
      case Agreement::differ:
        differs = true;
        break;
      case Agreement::unknown:
        break;
    }
  }
  return !differs && !sourceStates_[source].askAll;  // else nothing tells them apart
}

void SegmentedDownload::updateHeldBack(size_t segment) {
  Segment& s = segments_[segment];
  if (!s.task) {
    s.heldBack = false;
    return;
  }
  auto it = tasks_.find(*s.task);
  s.heldBack = paused_.count(*s.task) != 0 || (it != tasks_.end() && it->second.held);
}

void SegmentedDownload::releaseLocked(TaskId id, TaskInfo& t) {
  t.held = false;
  updateHeldBack(t.segment);
  // Paused before its first byte, perhaps inside a curl callback: resumed between rounds.
  resumeLater_.insert(id);
}

// Opens the question of the first held reply, and moves an open one on: its windows once bytes
// are on disk, its first sample request.
void SegmentedDownload::pollQuestionLocked() {
  if (!question_) {
    auto held = std::find_if(tasks_.begin(), tasks_.end(),
                             [](const auto& entry) { return entry.second.held; });
    if (held == tasks_.end()) return;
    const TaskInfo& t = held->second;
    Question q;
    q.source = t.source;
    q.from = t.from;
    q.validators = t.validators;
    for (const Validators& known : sourceStates_[q.source].known) {
      if (compare(known, t.validators) == Agreement::differ) {
        q.changed = difference(known, t.validators);
        break;
      }
    }
    question_ = std::move(q);
  }
  Question& q = *question_;
  if (q.task || !q.windows.empty()) return;
  std::vector<HTTPProbe::Window> written;
  for (const Segment& s : segments_) {
    if (s.written > s.start) written.push_back({s.start, s.written - 1});
  }
  q.windows = HTTPProbe::sampleWrittenRanges(std::move(written));
  if (q.windows.empty()) {
    // Nothing on disk yet. Bytes on their way there, or requests that will bring some, answer
    // in time; with neither, this reply's file becomes the one we fetch, and what any source
    // shows from now on is asked against it.
    const bool claimed = std::any_of(segments_.begin(), segments_.end(),
                                     [](const Segment& s) { return s.current > s.start; });
    const bool othersRun = std::any_of(tasks_.begin(), tasks_.end(),
                                       [](const auto& entry) { return !entry.second.held; });
    if (claimed || othersRun) return;
    for (SourceState& other : sourceStates_) {
      other.known.clear();
      other.askAll = true;
    }
    answerLocked(Answer::same);
    return;
  }
  for (const HTTPProbe::Window& w : q.windows) {
    std::string bytes(static_cast<size_t>(w.last - w.first + 1), '\0');
    if (!sink_->read(bytes.data(), bytes.size(), w.first)) {
      failLocked(DownloadError::io("could not read back downloaded data"));
      return;
    }
    q.onDisk += bytes;
  }
  startSampleLocked();
}

void SegmentedDownload::startSampleLocked() {
  Question& q = *question_;
  const HTTPProbe::Window& w = q.windows[q.next];
  std::optional<Url> from = Url::parse(q.from);
  try {
    if (!from) throw TransferError(DownloadError::notHTTP());
    const HTTPProbe::Session session{nullptr, cfg_.originals[0], nullptr};
    http::Request request = HTTPProbe::sampleRequest(*from, w, session, cfg_.options);
    q.got.clear();
    q.status = 0;
    q.task = platformCall([&] { return loop_.start(request); });
  } catch (const TransferError& e) {
    answerLocked(Answer::unanswered, NetError{CURLE_FAILED_INIT, false, false, e.description()});
  }
}

bool SegmentedDownload::onSampleResponse(const http::ResponseHead& head) {
  Question& q = *question_;
  const HTTPProbe::Window& w = q.windows[q.next];
  const std::string* range = head.find("Content-Range");
  q.status = head.status;
  if (head.status != 206 || !range || HTTPProbe::contentRangeStart(*range) != w.first) {
    return false;
  }
  std::optional<int64_t> total = HTTPProbe::contentRangeTotal(*range);
  // A file of another size: no window of it can match.
  q.otherFile = total && total_ && *total != *total_;
  return !q.otherFile;
}

void SegmentedDownload::onSampleData(const char* data, size_t size) {
  Question& q = *question_;
  const HTTPProbe::Window& w = q.windows[q.next];
  const size_t length = static_cast<size_t>(w.last - w.first + 1);
  if (q.got.size() + size > length) {
    q.got.append(data, length - q.got.size());
    loop_.stop(*q.task);
    return;
  }
  q.got.append(data, size);
}

void SegmentedDownload::onSampleComplete(const std::optional<NetError>& error) {
  Question& q = *question_;
  const HTTPProbe::Window& w = q.windows[q.next];
  const size_t length = static_cast<size_t>(w.last - w.first + 1);
  if (q.otherFile) {
    answerLocked(Answer::differ);
    return;
  }
  if (q.got.size() != length) {
    // The request that waits fails in its turn, with what kept the question open.
    NetError why = error && !error->isCancelled
                       ? *error
                       : NetError{CURLE_RANGE_ERROR, false, false,
                                  "could not compare the file's bytes (HTTP " +
                                      std::to_string(q.status) + ")"};
    answerLocked(Answer::unanswered, why);
    return;
  }
  if (q.onDisk.compare(q.compared, length, q.got) != 0) {
    answerLocked(Answer::differ);
    return;
  }
  q.compared += length;
  if (++q.next == q.windows.size()) {
    answerLocked(Answer::same);
  } else {
    startSampleLocked();
  }
}

void SegmentedDownload::answerLocked(Answer answer, const std::optional<NetError>& error) {
  const Question q = std::move(*question_);
  question_.reset();
  SourceState& source = sourceStates_[q.source];
  const bool primary = q.from == cfg_.sources[0].text();
  if (answer == Answer::same) {
    // The same file under other validators: its replies are ours from now on.
    source.known.push_back(q.validators);
    source.askAll = false;
  } else if (answer == Answer::differ) {
    if (primary) {
      const char* shown = q.validators.etag ? "ETag" : "Last-Modified date";
      failLocked(DownloadError::fileChanged(q.changed.empty() ? shown : q.changed));
      return;
    }
    if (q.source != 0 && q.from == cfg_.sources[q.source].text()) {
      source.dropped = true;
      Log::warn([&] {
        return "mirror dropped, its file changed during the download: " +
               cfg_.originals[q.source].text();
      });
    } else {
      source.originalRefused = true;
    }
  }
  Log::debug([&] {
    return std::string("bytes from ") + q.from +
           (answer == Answer::same     ? " match the file's"
            : answer == Answer::differ ? " differ from the file's"
                                       : " could not be compared");
  });
  // The replies of this question go on, go elsewhere, or fail as their request.
  for (auto& [id, t] : tasks_) {
    if (!t.held || t.from != q.from || !(t.validators == q.validators) || t.source != q.source) {
      continue;
    }
    if (answer == Answer::same) {
      releaseLocked(id, t);
    } else {
      t.resched = answer == Answer::differ;
      loop_.stop(id, error);
    }
  }
  rejudgeHeldLocked();
}

// Held replies that the answer vouches for go on; the others wait for the next question.
void SegmentedDownload::rejudgeHeldLocked() {
  for (auto& [id, t] : tasks_) {
    if (t.held && agreesLocked(t.source, t.validators)) {
      releaseLocked(id, t);
    }
  }
}

int64_t SegmentedDownload::liveSource(int64_t from) const {
  const int64_t n = static_cast<int64_t>(cfg_.sources.size());
  for (int64_t k = 0; k < n; ++k) {
    const int64_t i = (from + k) % n;
    if (static_cast<size_t>(i) >= sourceStates_.size() || !sourceStates_[i].dropped) return i;
  }
  return 0;
}

// --- Snapshots, records and both ends -------------------------------------------------------

DownloadProgress SegmentedDownload::snapshotLocked(double speed) const {
  DownloadProgress p;
  p.totalBytes = total_;
  p.receivedBytes = received_;
  p.bytesPerSecond = speed;
  p.connectionLimit = laneLimit_;
  p.segments.reserve(segments_.size());
  for (const Segment& s : segments_) {
    if (s.task) ++p.activeConnections;
    if (s.hedge) ++p.activeConnections;
    p.segments.push_back(
        SegmentSnapshot{s.start, s.end ? *s.end : -1, s.current, s.task.has_value(), s.source});
  }
  return p;
}

std::optional<ResumeRecord> SegmentedDownload::recordLocked() const {
  // Resuming needs range requests and a known size; without them a record would be of no use.
  if (!cfg_.ranged || !cfg_.options.resume || !total_ || segments_.empty()) return std::nullopt;
  ResumeRecord r;
  r.version = 2;
  r.url = cfg_.recordURL;
  r.totalSize = *total_;
  r.etag = cfg_.etag;
  r.lastModified = cfg_.lastModified;
  for (const Segment& s : segments_) {
    if (!s.end) return std::nullopt;
    // Only bytes whose write has returned; claimed ones may be lost.
    r.segments.push_back(ResumeRecord::Seg{s.start, *s.end, s.written});
  }
  return r;
}

void SegmentedDownload::finishLocked() {
  if (finished_) return;
  setFinished();
  if (question_ && question_->task) loop_.stop(*question_->task);
  if (!sawCapacityLimit_) HostLimits::forget(host_);
  flushWritesLocked();
  block_.reset();
  bool ok = false;
  bool writeFailed = false;
  // Its ranges give way to a claim in one step, never to nothing: until the file is in place
  // the part file stays recognisably this download's, and the size lets a later start see the
  // moved file as complete.
  const ResumeRecord claim = ResumeStore::claim(cfg_.recordURL, total_ ? *total_ : received_,
                                                cfg_.etag, cfg_.lastModified);
  io_.postAndWait([&] {
    // Every queued write has run by now; after a failed one the file is not complete.
    {
      std::lock_guard lock(writes_->mutex);
      writeFailed = writes_->error.has_value();
    }
    if (writeFailed) return;
    ok = !sink_->isClosed() && sink_->flush(true);
    sink_->close();
    if (!ok) return;
    ResumeStore::save(claim, cfg_.sidecarPath);
    testpoint::reach("transfer finished", cfg_.sidecarPath);
  });
  if (writeFailed) {
    std::optional<TransferError> error = applyWritesLocked();
    std::optional<ResumeRecord> record = recordLocked();
    io_.postAndWait([&] {
      if (sink_->isClosed()) return;
      if (sink_->flush(true) && record) ResumeStore::save(*record, cfg_.sidecarPath);
      sink_->close();
    });
    error_ = TransferError(DownloadError::io(error->description()));
    return;
  }
  if (!ok) {
    error_ = TransferError(DownloadError::io("could not flush downloaded data to disk"));
    return;
  }
  finalReport_ = snapshotLocked(std::max(meter_.ewma, 0.0));
  outcome_ = SegmentedOutcome{received_, resumedBytes_, total_ ? *total_ : received_, peak_};
}

void SegmentedDownload::failLocked(const TransferError& error) {
  if (finished_) return;
  setFinished();
  for (const Segment& s : segments_) {
    if (s.task) loop_.stop(*s.task);
    if (s.hedge) loop_.stop(*s.hedge);
  }
  if (question_ && question_->task) loop_.stop(*question_->task);
  // The bytes on disk belong to a file the server no longer has: nothing of them resumes. A
  // claim takes the record's place in one step, so that the part file stays named.
  const DownloadError* de = error.downloadError();
  const bool changed = de && de->is<DownloadError::FileChanged>();
  // What is still queued is dropped: the record covers only bytes whose write returned.
  dropWritesLocked();
  const std::optional<ResumeRecord> record =
      changed
          ? std::optional(ResumeStore::claim(cfg_.recordURL, total_, cfg_.etag, cfg_.lastModified))
          : recordLocked();
  io_.postAndWait([&] {
    if (changed) ResumeStore::save(*record, cfg_.sidecarPath);
    if (sink_->isClosed()) return;
    if (sink_->flush(true) && record && !changed) ResumeStore::save(*record, cfg_.sidecarPath);
    sink_->close();
  });
  error_ = error;
}

}  // namespace zelto
