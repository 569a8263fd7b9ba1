/*
 * Puts a time limit on blocking credential calls and implements those calls on libsecret. A caller
 * queues a job for a single worker thread and waits on a condition variable the two share; the job
 * runs without the lock and posts its result under it. When a wait runs out, the store turns
 * unavailable for good and the backend is asked to cancel what it is doing. For that, the backend
 * publishes the cancellable of its running call where another thread can reach it.
 */
#include "platform/CredentialStore.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelto {

// --- Bounded store -----------------------------------------------------------------------------

struct BoundedCredentialStore::Worker {
  std::shared_ptr<BlockingCredentialBackend> backend;
  std::chrono::milliseconds bound;

  // Guards jobs, stop, busy, unavailable and the result slots of waiting callers.
  std::mutex mutex;
  // One variable serves the worker, the callers and the destructor, hence notify_all throughout:
  // notify_one could wake the wrong one.
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  // True while a job runs; the job has already left the queue then, so an empty queue alone does
  // not mean idle.
  bool busy = false;
  bool unavailable = false;
  std::thread thread;

  void loop() {
    std::unique_lock lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return stop || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping with nothing left
      auto job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      // The job takes the mutex itself to post its result, and callers must be able to queue or
      // time out while it blocks.
      lock.unlock();
      job();
      // Frees what the job captured, its backend reference and strings included, before the lock
      // is taken again.
      job = nullptr;
      lock.lock();
      busy = false;
      cv.notify_all();
      if (stop) return;
    }
  }

  // Runs fn on the worker and waits for it at most `bound`; failure(text) otherwise.
  template <class R>
  R call(std::function<R(BlockingCredentialBackend&)> fn,
         const std::function<R(std::string)>& failure) {
    struct Slot {
      std::optional<R> result;
    };
    // Shared with the job, because a caller that times out returns while the job may still run and
    // write its result.
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(mutex);
    if (unavailable || stop) return failure("the credential store is unavailable");
    auto be = backend;
    jobs.push_back([this, slot, fn = std::move(fn), be] {
      R r = fn(*be);
      std::lock_guard g(mutex);
      slot->result = std::move(r);
      cv.notify_all();
    });
    cv.notify_all();
    // The bound counts from queuing, so time spent behind earlier jobs uses it up too.
    if (cv.wait_for(lock, bound, [&] { return slot->result.has_value(); })) {
      return std::move(*slot->result);
    }
    // Too slow: give the call up and stop asking for the rest of the run.
    unavailable = true;
    // Drops queued removals as well; a caller whose job is dropped here gets its failure when its
    // own wait ends.
    jobs.clear();
    lock.unlock();
    // Called without the worker's mutex, since the backend takes a lock of its own and cancelling
    // can run handlers on this thread.
    backend->cancelCurrent();
    return failure("the credential store did not answer in time");
  }
};

BoundedCredentialStore::BoundedCredentialStore(std::shared_ptr<BlockingCredentialBackend> backend,
                                               std::chrono::milliseconds bound)
    : worker_(std::make_shared<Worker>()) {
  worker_->backend = std::move(backend);
  worker_->bound = bound;
  // The thread holds its own reference to the Worker, so the state outlives the store if the
  // thread has to be detached.
  worker_->thread = std::thread([w = worker_] { w->loop(); });
}

// Waits up to one bound for the queue to drain and up to another for a running job, so destruction
// takes about two bounds at worst. An unavailable store skips the first wait.
BoundedCredentialStore::~BoundedCredentialStore() {
  std::unique_lock lock(worker_->mutex);
  // Removals queued in the background still run, within one bound.
  worker_->cv.wait_for(lock, worker_->bound, [&] {
    return worker_->unavailable || (worker_->jobs.empty() && !worker_->busy);
  });
  worker_->stop = true;
  worker_->jobs.clear();
  worker_->cv.notify_all();
  // A call that ignored its cancellation must not hang the owner; the thread keeps the worker
  // alive until it returns.
  bool idle = worker_->cv.wait_for(lock, worker_->bound, [&] { return !worker_->busy; });
  // The worker needs the mutex to leave its loop; joining with it held would deadlock.
  lock.unlock();
  if (idle) {
    worker_->thread.join();
  } else {
    worker_->thread.detach();
  }
}

// The id and value are captured by copy, since the job can outlive this call after a time-out.
CredentialStatus BoundedCredentialStore::store(const std::string& id, const std::string& value) {
  return worker_->call<CredentialStatus>(
      [id, value](BlockingCredentialBackend& b) { return b.store(id, value); },
      [](std::string e) { return CredentialStatus{std::move(e)}; });
}

CredentialRead BoundedCredentialStore::read(const std::string& id) {
  return worker_->call<CredentialRead>([id](BlockingCredentialBackend& b) { return b.read(id); },
                                       [](std::string e) {
                                         return CredentialRead{std::nullopt, std::move(e)};
                                       });
}

CredentialStatus BoundedCredentialStore::remove(const std::string& id) {
  return worker_->call<CredentialStatus>(
      [id](BlockingCredentialBackend& b) { return b.remove(id); },
      [](std::string e) { return CredentialStatus{std::move(e)}; });
}

CredentialReadAll BoundedCredentialStore::readAll() {
  return worker_->call<CredentialReadAll>(
      [](BlockingCredentialBackend& b) { return b.readAll(); },
      [](std::string e) { return CredentialReadAll{{}, std::move(e)}; });
}

// The whole list is one job, so a call made afterwards waits behind all of it. On an unavailable
// store the request is dropped silently.
void BoundedCredentialStore::removeAll(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(worker_->mutex);
  if (worker_->unavailable || worker_->stop) return;
  worker_->jobs.push_back([be = worker_->backend, ids] { be->removeAll(ids); });
  worker_->cv.notify_all();
}

bool BoundedCredentialStore::isUnavailable() const {
  std::lock_guard lock(worker_->mutex);
  return worker_->unavailable;
}

// --- Secret Service ----------------------------------------------------------------------------

namespace {

const SecretSchema* cookieSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.zelto.Cookie";
    // With no flags set, libsecret matches on the schema name too, so changing the name would hide
    // the secrets stored under the old one.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "download-id";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    // A null name ends the attribute list.
    s.attributes[1].name = nullptr;
    return s;
  }();
  return &schema;
}

// Takes ownership of error and frees it, after copying the message. A null error gives the
// fallback text.
std::string takeError(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

// Expects one call at a time, as the single worker thread provides: there is one slot for the
// running call's cancellable.
class SecretServiceBackend : public BlockingCredentialBackend {
 public:
  CredentialStatus store(const std::string& id, const std::string& value) override {
    Call call(this);
    GError* error = nullptr;
    std::string label = "Zelto cookie " + id;
    gboolean ok = secret_password_store_sync(cookieSchema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), value.c_str(), call.cancellable, &error,
                                             "download-id", id.c_str(), nullptr);
    if (!ok || error) return {takeError(error, "the secret was not stored")};
    return {};
  }

  CredentialRead read(const std::string& id) override {
    Call call(this);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(cookieSchema(), call.cancellable, &error,
                                                "download-id", id.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return {std::nullopt, takeError(error, "the secret could not be read")};
    }
    // No secret and no error means there is no entry, which callers can tell from a failure.
    if (!secret) return {};
    std::string value = secret;
    // libsecret wipes the memory before freeing it, which a plain g_free would not do.
    secret_password_free(secret);
    return {std::move(value), std::nullopt};
  }

  CredentialStatus remove(const std::string& id) override {
    Call call(this);
    GError* error = nullptr;
    secret_password_clear_sync(cookieSchema(), call.cancellable, &error, "download-id", id.c_str(),
                               nullptr);
    if (error) return {takeError(error, "the secret could not be removed")};
    return {};  // FALSE without an error: there was nothing to remove
  }

  CredentialReadAll readAll() override {
    Call call(this);
    GError* error = nullptr;
    // No attribute pair precedes the closing nullptr, so every item of the schema matches. Without
    // SECRET_SEARCH_ALL the search would return one item at most.
    GList* found = secret_password_search_sync(
        cookieSchema(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        call.cancellable, &error, nullptr);
    if (error) {
      g_list_free_full(found, g_object_unref);
      return {{}, takeError(error, "the secrets could not be read")};
    }
    CredentialReadAll all;
    for (GList* l = found; l; l = l->next) {
      auto* item = static_cast<SecretRetrievable*>(l->data);
      GHashTable* attributes = secret_retrievable_get_attributes(item);
      const auto* id = static_cast<const char*>(g_hash_table_lookup(attributes, "download-id"));
      // Loaded with the search: no further round trip.
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, call.cancellable, nullptr);
      if (id && value) {
        // The text is null for a secret that is not plain text; such an item is left out. Should
        // two items share an id, the later one in the list wins.
        const gchar* text = secret_value_get_text(value);
        if (text) all.values[id] = text;
      }
      if (value) secret_value_unref(value);
      // The id points into this table, so it must be copied into the map first.
      g_hash_table_unref(attributes);
    }
    g_list_free_full(found, g_object_unref);
    return all;
  }

  void removeAll(const std::vector<std::string>& ids) override {
    // Each result is dropped, so one failed removal does not stop the rest.
    for (const auto& id : ids) remove(id);
  }

  // Does nothing between calls. The lock keeps the cancellable alive here, because ~Call clears
  // current_ under the same lock before it gives up its reference.
  void cancelCurrent() override {
    std::lock_guard lock(mutex_);
    if (current_) g_cancellable_cancel(current_);
  }

 private:
  // Publishes a fresh cancellable for the length of one backend call; a used one would stay
  // cancelled and fail the next call.
  struct Call {
    explicit Call(SecretServiceBackend* b) : backend(b), cancellable(g_cancellable_new()) {
      std::lock_guard lock(backend->mutex_);
      backend->current_ = cancellable;
    }
    ~Call() {
      {
        std::lock_guard lock(backend->mutex_);
        backend->current_ = nullptr;
      }
      g_object_unref(cancellable);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    SecretServiceBackend* backend;
    GCancellable* cancellable;
  };

  std::mutex mutex_;
  GCancellable* current_ = nullptr;
};

}  // namespace

std::shared_ptr<BlockingCredentialBackend> makeSecretServiceBackend() {
  return std::make_shared<SecretServiceBackend>();
}

std::unique_ptr<CredentialStore> makeSecretServiceStore(std::chrono::milliseconds bound) {
  return std::make_unique<BoundedCredentialStore>(makeSecretServiceBackend(), bound);
}

}  // namespace zelto
