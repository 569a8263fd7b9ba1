// The removal and termination protocols: both stop downloads, wait on the event loop until
// their transfers have really ended, and only then touch files or the saved list.
#include <algorithm>
#include <filesystem>
#include <set>

#include "base/Log.hpp"
#include "manager/DownloadFiles.hpp"
#include "platform/SafePath.hpp"
#include "services/AppModelWaits.hpp"

namespace zelto {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds pollEvery{100};
constexpr milliseconds pollLimit{60000};

// Standardised, with the links of the part that exists resolved; used for comparing only.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p.lexically_normal(), ec);
  return ec ? p.lexically_normal() : r;
}

std::vector<fs::path> filesOf(const fs::path& destination, bool finished) {
  std::vector<fs::path> files = {destination.string() + ".part", destination.string() + ".zelto"};
  if (finished) files.push_back(destination);
  return files;
}

}  // namespace

// --- Removal -----------------------------------------------------------------------------------

void AppModel::requestRemoval(const std::set<Uuid>& ids, bool deleteFiles) {
  if (ids.empty()) return;
  for (const auto& id : ids) {
    if (deleting_.count(id)) return;
  }
  if (isTerminating_) return;
  setRemoval(RemovalRequest{Uuid::random(), ids, deleteFiles});
}

void AppModel::performRemoval(const RemovalRequest& request) {
  if (removals_.count(request.id)) return;
  auto r = std::make_shared<Removal>();
  r->request = request;
  for (const auto& item : manager_.items()) {
    if (request.ids.count(item->id())) r->items.push_back(item);
  }
  mutateDeleting([&](std::set<Uuid>& d) { d.insert(request.ids.begin(), request.ids.end()); });
  manager_.pause(r->items);
  std::weak_ptr<Removal> weak = r;
  removals_[request.id] = pollUntil(
      ports_.executor, ports_.clock,
      [this, weak] {
        auto removal = weak.lock();
        if (!removal) return true;
        for (const auto& item : removal->items) {
          if (item->isActive() || manager_.isTransferRunning(item->id())) return false;
        }
        return true;
      },
      pollEvery, pollLimit, [this, r](PollOutcome outcome) { finishRemoval(r, outcome); });
}

void AppModel::finishRemoval(const std::shared_ptr<Removal>& r, PollOutcome outcome) {
  const RemovalRequest& request = r->request;
  if (outcome == PollOutcome::met) {
    // The other listed downloads' files, resolved once for the whole request: per removed item
    // they cost a walk of the list and three path resolutions per listed download.
    std::set<fs::path> others;
    if (request.deleteFiles) {
      for (const auto& other : manager_.items()) {
        if (request.ids.count(other->id()) || !other->destination()) continue;
        if (auto otherDest = other->destination()->filePath()) {
          for (const auto& f : filesOf(*otherDest, true)) others.insert(resolved(f));
        }
      }
    }
    // Equal to `d`, or inside it: the paths inside a folder sort right after it.
    auto reaches = [&](const fs::path& d) {
      auto it = others.lower_bound(d);
      return it != others.end() && (*it == d || isStrictlyInside(*it, d));
    };
    Items removed;
    for (const auto& item : r->items) {
      std::optional<std::string> failure;
      auto dir = item->directory().filePath();
      auto dest = item->destination() ? item->destination()->filePath() : std::nullopt;
      if (request.deleteFiles && dest && dir) {
        const bool withData =
            deletesDestination(*item, item->status() == DownloadStatus::completed);
        bool shared = false;
        for (const auto& f : filesOf(*dest, withData)) shared = shared || reaches(resolved(f));
        if (shared) {
          failure = AppError::sharedFiles().message;
        } else if (auto ec = deleteDownloadFiles(*dir, *dest, withData)) {
          failure = ec->message();
        }
      }
      if (failure) {
        setErrorMessage("Could not delete files for " + item->filename() + ": " + *failure);
        continue;
      }
      removed.push_back(item);
    }
    // One list change, one save and one selection change for the whole request.
    if (!removed.empty()) {
      manager_.remove(removed, false);
      mutateSelection([&](std::set<Uuid>& s) {
        for (const auto& item : removed) s.erase(item->id());
      });
    }
  } else {
    setErrorMessage(
        "The selected downloads are still stopping. Try removing them again when they are paused.");
  }
  mutateDeleting([&](std::set<Uuid>& d) {
    for (const auto& id : request.ids) d.erase(id);
  });
  removals_.erase(request.id);
  // A quit waiting for this removal may go on now.
  if (termination_) pokeTermination();
}

// --- Termination -------------------------------------------------------------------------------

void AppModel::prepareForTermination(std::function<void(std::optional<AppError>)> done) {
  if (termination_) {
    // One wait at a time; a second caller hears the same outcome.
    auto first = std::move(termination_->done);
    termination_->done = [first = std::move(first),
                          done = std::move(done)](std::optional<AppError> e) {
      if (first) first(e);
      if (done) done(e);
    };
    return;
  }
  setTerminating(true);
  termination_ = std::make_unique<Termination>();
  termination_->done = std::move(done);
  for (const auto& item : manager_.items()) {
    if (item->isActive() || item->status() == DownloadStatus::queued) {
      termination_->collected.insert(item->id());
    }
  }
  manager_.pauseAll();
  termination_->poll = pollUntil(
      ports_.executor, ports_.clock,
      [this] {
        pauseNewDuringTermination();
        return manager_.activeCount() == 0 && deleting_.empty();
      },
      pollEvery, pollLimit, [this](PollOutcome outcome) { finishTermination(outcome); });
}

bool AppModel::isTerminationPending() const {
  return termination_ != nullptr;
}

void AppModel::pokeTermination() {
  if (termination_ && termination_->poll) termination_->poll->poke();
}

// Whatever became active or queued during the wait (a job file, a late start) is stopped and
// re-queued with the rest.
void AppModel::pauseNewDuringTermination() {
  if (!termination_) return;
  std::vector<ItemPtr> stop;
  for (const auto& item : manager_.items()) {
    if ((item->isActive() || item->status() == DownloadStatus::queued) &&
        !termination_->collected.count(item->id())) {
      stop.push_back(item);
    }
  }
  for (const auto& item : stop) termination_->collected.insert(item->id());
  if (!stop.empty()) manager_.pause(stop);
}

void AppModel::onListChanged(const DownloadManager::ListChange& change) {
  // Removed downloads leave the selection at once, not at the next tick: a removal or pause
  // asked for meanwhile must name only what is still listed.
  if (change.kind == DownloadManager::ListChange::Kind::removed &&
      std::any_of(change.ids.begin(), change.ids.end(),
                  [&](const Uuid& id) { return selection_.count(id) > 0; })) {
    mutateSelection([&](std::set<Uuid>& s) {
      for (const auto& id : change.ids) s.erase(id);
    });
  }
  if (termination_) pauseNewDuringTermination();
}

void AppModel::finishTermination(PollOutcome outcome) {
  auto t = std::move(termination_);
  std::optional<AppError> error;
  if (outcome == PollOutcome::met) {
    for (const auto& item : manager_.items()) {
      if (t->collected.count(item->id()) && item->status() == DownloadStatus::paused) {
        item->setStatus(DownloadStatus::queued);
      }
    }
    manager_.move({}, 0);  // saves
    // The process ends once this answers: the save must be on disk by then.
    if (!manager_.flush()) {
      Log::warn([] { return std::string("state file not written before quitting"); });
    }
  } else {
    error = AppError::stillStopping();
  }
  auto done = std::move(t->done);
  // The poll that called this lives on until it returns.
  if (done) done(error);
}

}  // namespace zelto
