#include "platform/CredentialStore.hpp"

// The D-Bus path calls, which read many items without an object per item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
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
  WaitClock* clock = nullptr;

  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  bool busy = false;
  bool unavailable = false;
  uint64_t progress = 0;  // steps reported by the backend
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
    while (true) {
      const uint64_t seen = progress;
      if (clock->waitFor(lock, cv, bound,
                         [&] { return slot->result.has_value() || progress != seen; })) {
        if (slot->result) return std::move(*slot->result);
        continue;  // a step done: the daemon is alive, the bound starts over
      }
      break;
    }
    // Too slow: give the call up and stop asking for the rest of the run.
    unavailable = true;
    jobs.clear();
    lock.unlock();
    backend->cancelCurrent();
    return failure("the credential store did not answer in time");
  }
};

BoundedCredentialStore::BoundedCredentialStore(std::shared_ptr<BlockingCredentialBackend> backend,
                                               std::chrono::milliseconds bound, WaitClock& clock)
    : worker_(std::make_shared<Worker>()) {
  worker_->backend = std::move(backend);
  worker_->bound = bound;
  worker_->clock = &clock;
  worker_->backend->setProgressHook([w = std::weak_ptr<Worker>(worker_)] {
    if (auto worker = w.lock()) {
      std::lock_guard lock(worker->mutex);
      ++worker->progress;
      worker->cv.notify_all();
    }
  });
  worker_->thread = std::thread([w = worker_] { w->loop(); });
}

// The calls nobody waits for: one thread makes them one after another through the bounded
// calls, so each has the same bound and the store's one order.
struct BoundedCredentialStore::Later {
  struct Call {
    std::function<void()> run;
    bool read = false;  // nobody needs a read once the store ends
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Call> calls;
  bool stop = false;
  bool reading = false;  // the call running is a read
  std::thread thread;

  void loop() {
    std::unique_lock lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return stop || !calls.empty(); });
      if (calls.empty()) return;  // stopping with nothing left
      Call call = std::move(calls.front());
      calls.pop_front();
      reading = call.read;
      lock.unlock();
      call.run();
      call.run = nullptr;
      lock.lock();
      reading = false;
    }
  }
};

void BoundedCredentialStore::later(std::function<void()> call, bool read) {
  if (!later_) {
    later_ = std::make_unique<Later>();
    later_->thread = std::thread([l = later_.get()] { l->loop(); });
  }
  std::lock_guard lock(later_->mutex);
  later_->calls.push_back({std::move(call), read});
  later_->cv.notify_all();
}

void BoundedCredentialStore::storeLater(const std::string& id, const std::string& value,
                                        std::function<void(CredentialStatus)> done) {
  later([this, id, value, done = std::move(done)] { done(store(id, value)); });
}

void BoundedCredentialStore::readAllLater(std::function<void(CredentialReadAll)> done) {
  later([this, done = std::move(done)] { done(readAll()); }, true);
}

BoundedCredentialStore::~BoundedCredentialStore() {
  if (later_) {
    // What is queued still runs, writes above all; once the store gave up, each call fails at
    // once. A read still waiting for a silent keyring is given up now, not at its bound.
    {
      std::lock_guard lock(later_->mutex);
      later_->stop = true;
      std::erase_if(later_->calls, [](const Later::Call& c) { return c.read; });
      // Under the lock the running call cannot change, so only a read is cancelled.
      if (later_->reading) worker_->backend->cancelCurrent();
      later_->cv.notify_all();
    }
    later_->thread.join();
  }
  std::unique_lock lock(worker_->mutex);
  // Whatever is still on the worker runs, within one bound.
  worker_->clock->waitFor(lock, worker_->cv, worker_->bound, [&] {
    return worker_->unavailable || (worker_->jobs.empty() && !worker_->busy);
  });
  worker_->stop = true;
  worker_->jobs.clear();
  worker_->cv.notify_all();
  // A call that ignored its cancellation must not hang the owner; the thread keeps the worker
  // alive until it returns.
  bool idle =
      worker_->clock->waitFor(lock, worker_->cv, worker_->bound, [&] { return !worker_->busy; });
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
  return worker_->call<CredentialReadAll>([](BlockingCredentialBackend& b) { return b.readAll(); },
                                          [](std::string e) {
                                            return CredentialReadAll{{}, std::move(e)};
                                          });
}

void BoundedCredentialStore::removeAll(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // In the one line of calls made later: behind the writes still waiting their turn (or one of
  // them would put a cookie back), and never beside a read that may be cancelled.
  later([w = worker_, ids] {
    w->call<CredentialStatus>(
        [ids](BlockingCredentialBackend& b) {
          b.removeAll(ids);
          return CredentialStatus{};
        },
        [](std::string e) { return CredentialStatus{std::move(e)}; });
  });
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

  // libsecret's own search makes an item object per match, a D-Bus round trip each, and gives
  // up on a long list. Here: one SearchItems for the paths, then per page of paths one
  // GetSecrets and the items' attributes asked for all at once, each page a reported step.
  CredentialReadAll readAll() override {
    Call call(this);
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable, &error);
    if (!service) return {{}, takeError(error, "the secret service could not be reached")};
    CredentialReadAll all;
    std::vector<std::string> paths;
    if (auto failure = searchPaths(service, call.cancellable, paths)) {
      all.error = std::move(failure);
    } else {
      reportProgress();
      for (size_t from = 0; from < paths.size() && !all.error; from += kPageItems) {
        const size_t to = std::min(paths.size(), from + kPageItems);
        all.error = readPage(service, call.cancellable,
                             std::vector<std::string>(paths.begin() + from, paths.begin() + to),
                             all.values);
        reportProgress();
      }
    }
    g_object_unref(service);
    if (all.error) all.values.clear();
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
  static constexpr size_t kPageItems = 256;

  // Every item of the schema, unlocking the locked ones (which may ask the user).
  static std::optional<std::string> searchPaths(SecretService* service, GCancellable* cancellable,
                                                std::vector<std::string>& paths) {
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    secret_service_search_for_dbus_paths_sync(service, cookieSchema(), attributes, cancellable,
                                              &unlocked, &locked, &error);
    g_hash_table_unref(attributes);
    for (gchar** p = unlocked; p && *p; ++p) paths.emplace_back(*p);
    g_strfreev(unlocked);
    if (!error && locked && *locked) {
      gchar** opened = nullptr;
      secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked), cancellable,
                                            &opened, &error);
      for (gchar** p = opened; p && *p; ++p) paths.emplace_back(*p);
      g_strfreev(opened);
    }
    g_strfreev(locked);
    if (error) return takeError(error, "the secrets could not be read");
    return std::nullopt;
  }

  struct AttributeReplies {
    size_t pending = 0;
    std::map<std::string, std::string> ids;  // path -> download id
    GError* error = nullptr;
  };

  static void onAttributes(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<std::pair<AttributeReplies*, std::string>*>(data);
    AttributeReplies& replies = *call->first;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      GVariant* boxed = nullptr;
      g_variant_get(reply, "(v)", &boxed);
      const gchar* id = nullptr;
      if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}")) &&
          g_variant_lookup(boxed, "download-id", "&s", &id)) {
        replies.ids[call->second] = id;
      }
      if (boxed) g_variant_unref(boxed);
      g_variant_unref(reply);
    } else if (!replies.error) {
      replies.error = error;
      error = nullptr;
    }
    if (error) g_error_free(error);
    --replies.pending;
    delete call;
  }

  // The secrets and download ids of some items: one GetSecrets, and every item's attributes
  // asked for before the first answer is awaited.
  static std::optional<std::string> readPage(SecretService* service, GCancellable* cancellable,
                                             const std::vector<std::string>& paths,
                                             std::map<std::string, std::string>& values) {
    std::vector<const gchar*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    list.push_back(nullptr);
    GError* error = nullptr;
    GHashTable* secrets =
        secret_service_get_secrets_for_dbus_paths_sync(service, list.data(), cancellable, &error);
    if (error) {
      if (secrets) g_hash_table_unref(secrets);
      return takeError(error, "the secrets could not be read");
    }

    AttributeReplies replies;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    for (const auto& p : paths) {
      ++replies.pending;
      g_dbus_connection_call(bus, name, p.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                             &SecretServiceBackend::onAttributes,
                             new std::pair<AttributeReplies*, std::string>(&replies, p));
    }
    while (replies.pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    std::optional<std::string> failure;
    if (replies.error) {
      failure = takeError(replies.error, "the secrets could not be read");
    } else if (secrets) {
      for (const auto& [path, id] : replies.ids) {
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets, path.c_str()));
        const gchar* text = value ? secret_value_get_text(value) : nullptr;
        if (text) values[id] = text;
      }
    }
    if (secrets) g_hash_table_unref(secrets);
    return failure;
  }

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
