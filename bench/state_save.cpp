// Time to save and to load a list of 10,000 downloads through the manager: what one change
// costs the main thread, one full state-file write (encode, temporary file, fsync, rename,
// folder fsync) and one load.
//   state_save [COUNT] [FOLDER]   (defaults: 10000, a new folder under $TMPDIR or /tmp)
//   state_save --keyring [COUNT]  also stores a cookie per download in the Secret Service and
//                                 times the load that reads them back (bench/state_keyring.sh
//                                 runs it on a private keyring)
#include <libsecret/secret.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "manager/DownloadManager.hpp"
#include "manager/StateFile.hpp"

namespace {

using namespace zelto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Posted callbacks are only collected, and main() never runs them; timers and watches are dropped
// with a null handle. The timings therefore cover what the manager does inside each call and on
// its own writer thread, not work deferred to a main loop.
class InlineExecutor : public MainExecutor {
 public:
  void post(std::function<void()> fn) override { queued.push_back(std::move(fn)); }
  Timer postAfter(std::chrono::milliseconds, std::function<void()>) override { return nullptr; }
  Watch watchReadable(int, std::function<void()>) override { return nullptr; }
  // True for whichever thread asks, as there is no loop thread to compare with.
  bool isMainThread() const override { return true; }
  std::vector<std::function<void()>> queued;
};

// Answers each call with a default result, which keeps the Secret Service out of the plain load
// and save figures.
class NoStore : public CredentialStore {
 public:
  CredentialStatus store(const std::string&, const std::string&) override { return {}; }
  CredentialRead read(const std::string&) override { return {}; }
  CredentialStatus remove(const std::string&) override { return {}; }
  CredentialReadAll readAll() override { return {}; }
  void removeAll(const std::vector<std::string>&) override {}
};

// Counts the calls that reach the real store.
class CountingStore : public CredentialStore {
 public:
  explicit CountingStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}
  CredentialStatus store(const std::string& i, const std::string& v) override {
    return inner_->store(i, v);
  }
  CredentialRead read(const std::string& i) override {
    ++reads;
    return inner_->read(i);
  }
  CredentialStatus remove(const std::string& i) override { return inner_->remove(i); }
  CredentialReadAll readAll() override {
    ++searches;
    return inner_->readAll();
  }
  void removeAll(const std::vector<std::string>& ids) override { inner_->removeAll(ids); }
  // Only read() and readAll() are counted, to tell a load that searches once from one that looks
  // up each download. Stores and removals pass through uncounted.
  int reads = 0, searches = 0;

 private:
  std::shared_ptr<CredentialStore> inner_;
};

// The schema is built on the first call and lives until the program ends, so the returned pointer
// stays valid.
const SecretSchema* cookieSchema() {
  static const SecretSchema schema = [] {
    // Zeroed first, so the entry after the single attribute has a null name, which is how
    // libsecret finds the end of the list.
    SecretSchema sc{};
    sc.name = "com.zelto.Cookie";
    sc.flags = SECRET_SCHEMA_NONE;
    sc.attributes[0].name = "download-id";
    sc.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return sc;
  }();
  return &schema;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool keyring = argc > 1 && std::string(argv[1]) == "--keyring";
  // Shifts the arguments so that COUNT and FOLDER sit at the same positions with and without the
  // flag. The later tests of argc, including the one that decides on clean-up, count without it.
  if (keyring) {
    --argc;
    ++argv;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  fs::path folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelto-bench-XXXXXX";
    // mkdtemp() creates the folder and writes its real name over the X characters in place, so it
    // needs the string's own writable buffer, and tmpl holds the final path afterwards.
    if (!mkdtemp(tmpl.data())) return 1;
    folder = tmpl;
  }
  Paths paths;
  paths.dataDir = folder / "data";
  paths.downloadsDir = folder / "dl";
  paths.homeDir = folder;

  // A realistic list: mixed statuses, mirrors, headers, destinations, error texts.
  ManagerState state;
  state.defaultDirectory = Url::fromFilePath(paths.downloadsDir);
  state.torrentUploadLimitKB = 64;
  state.torrentSeedAfterComplete = false;
  const DownloadStatus statuses[] = {DownloadStatus::completed, DownloadStatus::paused,
                                     DownloadStatus::failed, DownloadStatus::queued};
  // The remainders make the mix repeatable. Of 10,000 records each status gets 2,500, while 3,334
  // have a mirror and 2,000 a header; record 0 is completed and has both, record 2 is failed and
  // has an error text but neither.
  for (int i = 0; i < count; ++i) {
    DownloadRecord r;
    r.id = Uuid::random();
    std::string name = "ubuntu-24.04." + std::to_string(i) + "-desktop-amd64.iso";
    r.url = *Url::parse("https://releases.example.com/24.04/" + name + "?token=abcdef0123456789");
    if (i % 3 == 0) r.mirrors = {*Url::parse("https://mirror.example.net/ubuntu/" + name)};
    r.directory = state.defaultDirectory;
    r.connections = 16;
    r.filename = name;
    r.destination = Url::fromFilePath(paths.downloadsDir / name);
    r.status = statuses[i % 4];
    // Larger than 32 bits can hold. Records that are not completed stand at about a fifth of it.
    r.totalBytes = 6114656256;
    r.receivedBytes = r.status == DownloadStatus::completed ? 6114656256 : 1234567890;
    r.averageBytesPerSecond = 52428800.5;
    if (r.status == DownloadStatus::failed) r.errorMessage = "Server returned HTTP 503";
    // One second apart, so no two records share a date.
    r.addedAt = Date{788000000.0 + i};
    if (r.status == DownloadStatus::completed) r.completedAt = Date{788000500.0 + i};
    if (i % 5 == 0) r.headers = Headers{{"Referer", "https://releases.example.com/24.04/"}};
    state.items.push_back(std::move(r));
  }
  // The file must be on disk before the manager is built, since its constructor does the load
  // timed below. Dereferencing stateFile() relies on dataDir having been set above.
  if (auto err = StateFile::write(*paths.stateFile(), state)) {
    std::fprintf(stderr, "setup failed: %s\n", err->c_str());
    return 1;
  }

  InlineExecutor executor;
  auto t0 = Clock::now();
  DownloadManager manager(executor, nullptr, std::make_shared<NoStore>(), paths);
  const double loadMs = ms(Clock::now() - t0);

  // One change costs the main thread a snapshot; the writer thread does the rest.
  std::vector<double> changes, saves;
  // Both figures start from the same instant: the first stops when move() returns, the second when
  // flush() reports the write done, so a save time contains its change time. Waiting for the flush
  // also keeps one round's write from running into the next round's measurement.
  for (int n = 0; n < 15; ++n) {
    auto s = Clock::now();
    manager.move({}, 0);  // one full save
    changes.push_back(ms(Clock::now() - s));
    if (!manager.flush(std::chrono::seconds(60))) return 1;
    saves.push_back(ms(Clock::now() - s));
  }
  // Sorting puts the best time at the front and the median in the middle: index 7 of 15 has seven
  // times on either side.
  std::sort(changes.begin(), changes.end());
  std::sort(saves.begin(), saves.end());

  std::vector<double> encodes;
  for (int n = 0; n < 15; ++n) {
    auto s = Clock::now();
    auto bytes = StateFile::encode(state);
    // Taken while bytes is still alive, so freeing the encoded buffer is not counted.
    encodes.push_back(ms(Clock::now() - s));
  }
  std::sort(encodes.begin(), encodes.end());

  // Measured after the last flush, so this is the size of a file the manager wrote, not of the one
  // from the setup.
  const auto size = fs::file_size(*paths.stateFile());
  std::printf("downloads %d, state file %.2f MiB\n", count, size / 1048576.0);
  std::printf("load (read, decode, build items): %.1f ms\n", loadMs);
  std::printf(
      "change on the main thread (snapshot, handed to the writer): median %.1f ms, best %.1f ms\n",
      changes[changes.size() / 2], changes.front());
  std::printf(
      "save until on disk (snapshot, encode, fsync, rename): median %.1f ms, best %.1f ms\n",
      saves[saves.size() / 2], saves.front());
  std::printf("encode only: median %.1f ms\n", encodes[encodes.size() / 2]);
  if (keyring) {
    // Seeded in the session collection: the file-backed login keyring rewrites itself on every
    // store, which makes seeding 10,000 items take hours. The search spans every collection.
    auto s = Clock::now();
    for (const auto& r : state.items) {
      GError* error = nullptr;
      const std::string label = "Zelto cookie " + r.id.text();
      const std::string value = "session=" + r.id.text();
      // The attributes are passed as name and value pairs ended by a null pointer. The temporary
      // id text lives until the call returns, so its c_str() is valid throughout.
      if (!secret_password_store_sync(cookieSchema(), SECRET_COLLECTION_SESSION, label.c_str(),
                                      value.c_str(), nullptr, &error, "download-id",
                                      r.id.text().c_str(), nullptr)) {
        std::fprintf(stderr, "keyring: %s\n", error ? error->message : "store failed");
        return 1;
      }
    }
    std::printf("keyring: %d cookies stored in %.1f ms\n", count, ms(Clock::now() - s));
    auto counting =
        std::make_shared<CountingStore>(makeSecretServiceStore(std::chrono::seconds(30)));
    s = Clock::now();
    // Loads the same state file as the first manager, whose last write was flushed above. The ids
    // in it are those the cookies were just stored under.
    DownloadManager withKeyring(executor, nullptr, counting, paths);
    const double keyringLoadMs = ms(Clock::now() - s);
    size_t withCookie = 0;
    // The generated records carry at most a Referer, so a Cookie header found here came from the
    // keyring; a count below the total means some cookies were not read back.
    for (const auto& item : withKeyring.items()) withCookie += item->headers().count("Cookie");
    std::printf(
        "load with the keyring: %.1f ms, %d search(es), %d look-up(s), %zu of %zu with their "
        "cookie\n",
        keyringLoadMs, counting->searches, counting->reads, withCookie, withKeyring.items().size());
    // What one look-up per download used to cost, from 200 of them.
    s = Clock::now();
    // These reads raise the counter too, but the load's own look-ups have already been printed. At
    // most 200 are made and the time is scaled up: 90 ms for 200 would be reported as 4500 ms for
    // 10,000.
    for (int i = 0; i < 200 && i < count; ++i) counting->read(state.items[i].id.text());
    std::printf("one look-up per download instead: about %.0f ms for %d\n",
                ms(Clock::now() - s) / std::min(200, count) * count, count);
  }
  // Only the folder made by mkdtemp() is deleted; one named on the command line is kept with its
  // state file.
  if (argc <= 2) fs::remove_all(folder);
  return 0;
}
