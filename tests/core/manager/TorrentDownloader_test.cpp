// test-labels: threaded
// The torrent bridge against a scripted stand-in for the helper: a shell script whose case is
// chosen by the last argument (the source) and described by files in the fake's folder.
#include "manager/TorrentDownloader.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "FaultServer.hpp"
#include "engine/TransferError.hpp"
#include "platform/Errors.hpp"
#include "platform/Fd.hpp"

namespace fs = std::filesystem;
using namespace zelto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Writes its arguments to <case>.argv first (so a test sees the launch) and what the bridge put
// in its environment to <case>.env, then prints <case>.out.
// <case>.mode: "exit" (default) ends after printing; "stay" waits to be terminated (and notes
// the SIGTERM in <case>.term); "ignore" ignores SIGTERM and never ends by itself; "wait" prints
// only once <case>.go exists.
// The case is the last argument's final "/" or "=" component without ".torrent"; a fetched
// temporary ".torrent" is case "remote" and is copied to remote.copy.
constexpr const char* fakeScript = R"(#!/bin/sh
src=""
for a in "$@"; do src="$a"; done
key="${src##*/}"
key="${key##*=}"
d="$FAKE_DIR"
case "$key" in zelto-*.torrent) cp "$src" "$d/remote.copy"; key=remote;; esac
key="${key%.torrent}"
printf '%s\n' "${ZELTO_TORRENT_PARENT_PID-none}" "${ZELTO_TORRENT_NAME-none}" \
  "${ZELTO_TORRENT_RESUME-none}" > "$d/$key.env"
printf '%s\n' "$@" > "$d/$key.argv.tmp" && mv "$d/$key.argv.tmp" "$d/$key.argv"
mode=$(cat "$d/$key.mode" 2>/dev/null)
[ "$mode" = ignore ] && trap '' TERM
[ "$mode" = stay ] && trap 'touch "$d/$key.term"; trap - TERM; kill -TERM $$' TERM
if [ "$mode" = wait ]; then
  while [ ! -e "$d/$key.go" ]; do sleep 0.02; done
fi
[ -f "$d/$key.out" ] && cat "$d/$key.out"
case "$mode" in stay|ignore) while :; do sleep 0.05; done;; esac
exit 0
)";

// A file that is missing or has just vanished gives an empty string. The /proc scan needs that,
// since a process can end between the listing and the read.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces old content. The unnamed stream closes at the end of the statement, so the text is in
// the file before a helper can be started to read it.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Children of this process that are zombies or still run the fake.
std::vector<std::string> leftoverChildren() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Entries of /proc that start with a digit are processes; the rest are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readText(fs::path("/proc") / e->d_name / "stat");
    // The line reads "pid (name) state ppid ...", and the name may itself hold spaces or brackets,
    // so parsing starts after the last ')'. From "12 (a) b) S 7" the rest is "S 7": state S,
    // parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::string cmd = readText(fs::path("/proc") / e->d_name / "cmdline");
    // A zombie has an empty command line and can be told only by its state. A running fake is
    // found by its path, which the kernel passes to the shell as an argument.
    if (state == 'Z' || cmd.find("zelto-torrent") != std::string::npos) {
      out.push_back(std::string(e->d_name) + " " + state + " " + cmd);
    }
  }
  ::closedir(d);
  return out;
}

// What one download call left behind: a result or an error, plus the arguments of both callbacks
// in the order they came.
struct Outcome {
  std::optional<DownloadResult> result;
  std::optional<TransferError> error;
  std::vector<std::string> starts;
  std::vector<DownloadProgress> reports;
};

class TorrentBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's folders.
    root_ =
        fs::temp_directory_path() / ("zelto-bridge-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fake_ = root_ / "fake";
    fs::create_directories(fake_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "src");
    helper_ = fake_ / "zelto-torrent";
    writeText(helper_, fakeScript);
    // Without the execute bit the bridge would not accept the script as a helper.
    fs::permissions(helper_, fs::perms::owner_all);
    ::setenv("FAKE_DIR", fake_.c_str(), 1);
    paths_.tmpDir = root_ / "tmp";
    // The environment entry comes first in the helper search, so a helper installed on the machine
    // cannot take the fake's place.
    paths_.torrentHelperEnv = helper_.string();
    // Not created here, because creating the download folder is the bridge's task. Tests that need
    // a finished file in it make the folder themselves.
    out_ = root_ / "downloads";
  }
  void TearDown() override {
    // Children get up to 8 s to end and be reaped; those still listed after that fail the test.
    auto deadline = Clock::now() + 8s;
    while (!leftoverChildren().empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    for (const auto& c : leftoverChildren()) ADD_FAILURE() << "left behind: " << c;
    // Fetched torrent files go to this folder, so an entry here means that the bridge did not
    // delete one.
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
      ADD_FAILURE() << "temporary file left: " << e.path();
    }
    fs::remove_all(root_);
  }

  // A local ".torrent" source for a case, with the fake's output and mode.
  Url source(const std::string& key, const std::string& output = "",
             const std::string& mode = "exit") {
    writeText(fake_ / (key + ".out"), output);
    writeText(fake_ / (key + ".mode"), mode);
    return Url::fromFilePath(root_ / "src" / (key + ".torrent"));
  }
  std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(readText(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> argvOf(const std::string& key) {
    return linesOf(fake_ / (key + ".argv"));
  }
  // The parent pid, the name and the resume file the helper found, "none" for each not set.
  std::vector<std::string> envOf(const std::string& key) { return linesOf(fake_ / (key + ".env")); }
  bool launched(const std::string& key) { return fs::exists(fake_ / (key + ".argv")); }
  // Until the fake has renamed its <key>.argv into place.
  void waitLaunched(const std::string& key) {
    UniqueFd events(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(events) << posixDescription(errno);
    ASSERT_GE(::inotify_add_watch(events.get(), fake_.c_str(), IN_MOVED_TO), 0);
    char buffer[4096];
    while (!launched(key)) {
      ssize_t n = ::read(events.get(), buffer, sizeof buffer);
      ASSERT_TRUE(n > 0 || errno == EINTR) << posixDescription(errno);
    }
  }

  static Outcome run(TorrentDownloader& d, const Url& src, const fs::path& dir,
                     const std::string& ownName = "", const fs::path& resumeFile = {}) {
    Outcome o;
    try {
      o.result = d.download(
          src, dir, ownName, resumeFile, [&](const std::string& name) { o.starts.push_back(name); },
          [&](const DownloadProgress& p) { o.reports.push_back(p); });
    } catch (const TransferError& e) {
      o.error = e;
    }
    return o;
  }
  Outcome run(const Url& src, TorrentOptions options = {}) {
    TorrentDownloader d(options, paths_);
    return run(d, src, out_);
  }

  fs::path root_, fake_, helper_, out_;
  Paths paths_;
};

// Text for assertion messages, so that a wrong outcome shows the error or the destination it ended
// with.
std::string describe(const Outcome& o) {
  if (o.error) return "error: " + o.error->description();
  if (o.result) return "result: " + o.result->destination.text();
  return "nothing";
}

}  // namespace

// The command line is exactly the documented one; what our helper needs beyond it comes in the
// environment, replacing whatever this process inherited under those names.
TEST_F(TorrentBridgeTest, ArgumentsAndEnvironmentTable) {
  ::setenv("ZELTO_TORRENT_NAME", "inherited", 1);
  ::setenv("ZELTO_TORRENT_RESUME", "/inherited", 1);
  struct Case {
    std::string key;
    TorrentOptions options;
    bool magnet;
    std::vector<std::string> tail;  // after "-o <folder>", before the source
    std::string ownName = {};
    fs::path resumeFile = {};
    std::string name = "none", resume = "none";  // as the helper sees them
  };
  const fs::path resume = root_ / "data" / "torrents" / "id.resume";
  const Case cases[] = {
      {"plain", TorrentOptions(0, 0, false), false, {"-upload-limit", "0"}},
      {"limits",
       TorrentOptions(64, 250, true),
       false,
       {"-upload-limit", "64", "-download-limit", "250", "-seed"}},
      {"negative", TorrentOptions(-5, -1, false), false, {"-upload-limit", "0"}},
      {"onekb", TorrentOptions(7, 1, false), false, {"-upload-limit", "7", "-download-limit", "1"}},
      {"mag", TorrentOptions(3, 0, true), true, {"-upload-limit", "3", "-seed"}},
      // The name an earlier transfer wrote is continued; one that is no single component is not.
      {"again",
       TorrentOptions(0, 0, false),
       false,
       {"-upload-limit", "0"},
       "Photos (1)",
       resume,
       "Photos (1)",
       resume.string()},
      {"unsafe", TorrentOptions(0, 0, false), false, {"-upload-limit", "0"}, "../x"},
  };
  fs::path folder = root_ / "down loads" / "ünï";  // created by the bridge
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Url src = source(c.key);
    std::string srcArg = src.filePath()->string();
    if (c.magnet) {
      src = *Url::parse("MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=" + c.key);
      srcArg = src.text();
    }
    TorrentDownloader d(c.options, paths_);
    run(d, src, folder, c.ownName, c.resumeFile);
    std::vector<std::string> expected = {"-o", folder.string()};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back(srcArg);
    EXPECT_EQ(argvOf(c.key), expected);
    EXPECT_EQ(envOf(c.key),
              (std::vector<std::string>{std::to_string(::getpid()), c.name, c.resume}));
  }
  EXPECT_TRUE(fs::is_directory(folder));
  // The helper's folder for it is private.
  EXPECT_EQ(fs::status(resume.parent_path()).permissions(), fs::perms::owner_all);
  ::unsetenv("ZELTO_TORRENT_NAME");
  ::unsetenv("ZELTO_TORRENT_RESUME");
}

// A helper written to the documented command line alone, which refuses anything else, serves a
// continued download as well as a new one.
TEST_F(TorrentBridgeTest, HelperThatKnowsOnlyTheDocumentedFlagsCompletes) {
  writeText(helper_, R"(#!/bin/sh
usage() { echo '{"type":"error","error":"usage"}'; exit 2; }
dir=""; src=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) [ $# -ge 2 ] || usage; dir="$2"; shift 2;;
    -upload-limit|-download-limit)
      [ $# -ge 2 ] || usage
      case "$2" in ''|*[!0-9]*) usage;; esac
      shift 2;;
    -seed) shift;;
    -*) usage;;
    *) [ -z "$src" ] || usage; src="$1"; shift;;
  esac
done
[ -n "$dir" ] && [ -n "$src" ] || usage
printf 'data' > "$dir/strict.bin"
echo '{"name":"strict.bin","total":4,"completed":4}'
)");
  for (const char* ownName : {"", "strict.bin"}) {
    SCOPED_TRACE(ownName);
    TorrentDownloader d(TorrentOptions(0, 0, false), paths_);
    Outcome o = run(d, source("strict"), out_, ownName, root_ / "strict.resume");
    ASSERT_TRUE(o.result) << describe(o);
    EXPECT_EQ(o.result->destination, Url::fromFilePath(out_ / "strict.bin"));
  }
}

TEST_F(TorrentBridgeTest, OutputTable) {
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  struct Report {
    std::optional<int64_t> total;
    int64_t received;
    int64_t peers;
    double rate;
  };
  struct Case {
    std::string key;
    std::string output;
    std::string mode;
    std::optional<std::string> error;  // the error's text, else success
    std::vector<std::string> starts;
    std::vector<Report> reports;
    std::string destinationName;  // for success; "" = the folder itself
    int64_t bytes = 0;
  };
  const std::string big(TorrentDownloader::maxLineLength + 10, 'x');
  const Case cases[] = {
      {"complete",
       "{\"type\":\"progress\",\"name\":\"movie.mkv\",\"total\":100,\"completed\":40,\"peers\":3,"
       "\"seeds\":1,\"rate\":512.5,\"upload\":1,\"uploaded\":9}\n"
       "{\"total\":100,\"completed\":100,\"peers\":2}\n",
       "exit",
       std::nullopt,
       {"movie.mkv"},
       {{100, 40, 3, 512.5}, {100, 100, 2, 0}},
       "movie.mkv",
       100},
      // The last line has no line feed: it is dropped, so the totals never complete.
      {"partial",
       "{\"total\":10,\"completed\":5}\n{\"total\":10,\"completed\":10}",
       "exit",
       "Gave up after repeated failures: torrent stopped before completion",
       {"partial.torrent"},
       {{10, 5, 0, 0}},
       "",
       0},
      // Total 0 is no total and no start; the first positive total starts once; a later line
      // with "completed" only keeps the total.
      {"late",
       "{\"total\":0,\"completed\":0,\"peers\":4}\n{\"name\":\"Album\",\"total\":50}\n"
       "{\"completed\":50}\n{\"total\":50,\"completed\":50}\n",
       "exit",
       std::nullopt,
       {"Album"},
       {{std::nullopt, 0, 4, 0}, {50, 0, 0, 0}, {50, 50, 0, 0}, {50, 50, 0, 0}},
       "Album",
       50},
      {"garbage",
       "not json\n[1,2]\n\"text\"\n{broken\n\n{\"Type\":\"error\",\"total\":8,\"completed\":8}\n",
       "exit",
       std::nullopt,
       {"garbage.torrent"},
       {{8, 8, 0, 0}},
       "garbage.torrent",
       8},
      {"error",
       "{\"total\":10,\"completed\":1}\n{\"type\":\"error\",\"error\":\"disk full\"}\n",
       "stay",
       "disk full",
       {"error.torrent"},
       {{10, 1, 0, 0}},
       "",
       0},
      {"errortext", "{\"type\":\"error\",\"error\":7}\n", "exit", "torrent failed", {}, {}, "", 0},
      // "done" is a progress line, then the helper is terminated and the totals decide.
      {"done",
       "{\"total\":5,\"completed\":5,\"name\":\"f\"}\n{\"type\":\"done\",\"total\":5,"
       "\"completed\":5}\n",
       "stay",
       std::nullopt,
       {"f"},
       {{5, 5, 0, 0}, {5, 5, 0, 0}},
       "f",
       5},
      {"nodone",
       "{\"total\":5,\"completed\":5}\n",
       "exit",
       std::nullopt,
       {"nodone.torrent"},
       {{5, 5, 0, 0}},
       "nodone.torrent",
       5},
      {"short",
       "{\"total\":5,\"completed\":4}\n",
       "exit",
       "Gave up after repeated failures: torrent stopped before completion",
       {"short.torrent"},
       {{5, 4, 0, 0}},
       "",
       0},
      {"silent",
       "",
       "exit",
       "Gave up after repeated failures: torrent stopped before completion",
       {},
       {},
       "",
       0},
      // Out-of-range numbers saturate, negatives become 0.
      {"numbers",
       "{\"total\":1e30,\"completed\":-5,\"peers\":1e12,\"seeds\":-1,\"rate\":-3,"
       "\"upload\":-0.5,\"uploaded\":-9}\n"
       "{\"total\":18446744073709551615,\"completed\":18446744073709551615,\"peers\":2.7}\n",
       "exit",
       std::nullopt,
       {"numbers.torrent"},
       {{i64max, 0, std::numeric_limits<int32_t>::max(), 0}, {i64max, i64max, 2, 0}},
       "numbers.torrent",
       i64max},
      // Names that are not one safe component never reach a path.
      {"names",
       "{\"name\":\"../evil\",\"total\":3}\n{\"name\":\"a/b\"}\n{\"name\":\".\"}\n"
       "{\"name\":\"\"}\n{\"name\":5,\"completed\":3}\n",
       "exit",
       std::nullopt,
       {"names.torrent"},
       {{3, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 0}, {3, 3, 0, 0}},
       "names.torrent",
       3},
      // A line over the cap is skipped whole; the next line counts.
      {"long",
       big + "{\"total\":1,\"completed\":0}\n{\"total\":2,\"completed\":2}\n",
       "exit",
       std::nullopt,
       {"long.torrent"},
       {{2, 2, 0, 0}},
       "long.torrent",
       2},
      // Complete totals and "done" for a file that is not there: no success.
      {"gone",
       "{\"total\":5,\"completed\":5,\"name\":\"gone.bin\"}\n{\"type\":\"done\",\"total\":5,"
       "\"completed\":5}\n",
       "stay",
       "Disk error: downloaded file missing: gone.bin",
       {"gone.bin"},
       {{5, 5, 0, 0}, {5, 5, 0, 0}},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // What a helper that succeeds leaves in the folder.
    if (!c.error && !c.destinationName.empty()) {
      fs::create_directories(out_);
      writeText(out_ / c.destinationName, "data");
    }
    Outcome o = run(source(c.key, c.output, c.mode));
    if (c.error) {
      ASSERT_TRUE(o.error) << describe(o);
      EXPECT_EQ(o.error->description(), *c.error);
    } else {
      ASSERT_TRUE(o.result) << describe(o);
      fs::path dest = c.destinationName.empty() ? out_ : out_ / c.destinationName;
      EXPECT_EQ(o.result->destination, Url::fromFilePath(dest));
      EXPECT_EQ(o.result->bytes, c.bytes);
      EXPECT_EQ(o.result->resumedFrom, 0);
      EXPECT_EQ(o.result->peakConnections, 0);
      EXPECT_FALSE(o.result->sha256);
    }
    EXPECT_EQ(o.starts, c.starts);
    ASSERT_EQ(o.reports.size(), c.reports.size());
    for (size_t i = 0; i < c.reports.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = o.reports[i];
      EXPECT_EQ(r.totalBytes, c.reports[i].total);
      EXPECT_EQ(r.receivedBytes, c.reports[i].received);
      EXPECT_EQ(r.peers, c.reports[i].peers);
      EXPECT_EQ(r.activeConnections, c.reports[i].peers);
      EXPECT_EQ(r.connectionLimit, c.reports[i].peers);
      EXPECT_EQ(r.bytesPerSecond, c.reports[i].rate);
      EXPECT_TRUE(r.seeds && r.uploadBytesPerSecond && r.uploadedBytes);
      EXPECT_GE(*r.seeds, 0);
      EXPECT_GE(*r.uploadBytesPerSecond, 0);
      EXPECT_GE(*r.uploadedBytes, 0);
      EXPECT_TRUE(r.segments.empty());
    }
  }
  // The first case's figures in full.
  writeText(out_ / "complete2.torrent", "data");
  Outcome o = run(source("complete2",
                         "{\"total\":10,\"completed\":10,\"seeds\":4,\"upload\":2.5,"
                         "\"uploaded\":77}\n"));
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].seeds, 4);
  EXPECT_EQ(o.reports[0].uploadBytesPerSecond, 2.5);
  EXPECT_EQ(o.reports[0].uploadedBytes, 77);
}

TEST_F(TorrentBridgeTest, FailuresBeforeTheLaunchLaunchNothing) {
  writeText(root_ / "afile", "x");
  struct Case {
    const char* name;
    std::function<void(Paths&)> setup;
    Url src;
    fs::path dir;
    std::string error;
  };
  // Each row fails at a different step: finding the helper, choosing by scheme, and creating the
  // folder. The last cannot work because "afile" is a regular file, hence ENOTDIR.
  const Case cases[] = {
      {"no helper", [](Paths& p) { p.torrentHelperEnv.reset(); }, source("a"), out_,
       "Disk error: zelto-torrent helper not found"},
      {"other scheme", [](Paths&) {}, *Url::parse("ftp://127.0.0.1/b.torrent"), out_,
       "Server returned HTTP 0"},
      {"folder under a file", [](Paths&) {}, source("c"), root_ / "afile" / "sub",
       posixDescription(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that removing the helper in one row does not carry over to the next.
    Paths p = paths_;
    c.setup(p);
    TorrentDownloader d({}, p);
    Outcome o = run(d, c.src, c.dir);
    ASSERT_TRUE(o.error) << describe(o);
    EXPECT_EQ(o.error->description(), c.error);
  }
  // The keys are the file names of the three sources without ".torrent", the names under which the
  // fake would have recorded a launch.
  for (const char* key : {"a", "b", "c"}) EXPECT_FALSE(launched(key)) << key;
}

// The same limit and text as for a fetched one, before the helper is started.
TEST_F(TorrentBridgeTest, LocalTorrentFileOverTheLimitIsRefused) {
  Url src = source("huge", "{\"total\":1,\"completed\":1}\n");
  // source() only returns a path, so the file has to be created before it can be resized.
  writeText(*src.filePath(), "");
  // 12 << 20 is 12582912 bytes, the same size as in the remote case below. The refusal must hold
  // at exactly this size. Growing the file this way writes no data.
  fs::resize_file(*src.filePath(), 12 << 20);
  Outcome o = run(src);
  ASSERT_TRUE(o.error) << describe(o);
  EXPECT_EQ(o.error->description(), "Disk error: torrent file too large");
  EXPECT_FALSE(launched("huge"));
}

TEST_F(TorrentBridgeTest, CancelBeforeTheLaunchNeverLaunches) {
  TorrentDownloader d({}, paths_);
  // The cancel comes before the download call and must be remembered by the object, so that the
  // later call ends at once as cancelled.
  d.cancel();
  Outcome o = run(d, source("early", "{\"total\":1,\"completed\":1}\n"), out_);
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->isCancelled());
  EXPECT_FALSE(launched("early"));
}

// Complete totals do not turn a cancel into a success. The second case ignores SIGTERM and only
// the kill after the grace period ends it.
TEST_F(TorrentBridgeTest, CancelDuringTheRunEndsCancelled) {
  for (std::string mode : {"stay", "ignore"}) {
    SCOPED_TRACE(mode);
    TorrentDownloader d({}, paths_);
    Url src = source("run" + mode, "{\"total\":4,\"completed\":4}\n", mode);
    std::promise<void> reported;
    bool once = false;
    auto fut = std::async(std::launch::async, [&] {
      Outcome o;
      try {
        o.result = d.download(src, out_, "", {}, nullptr, [&](const DownloadProgress&) {
          if (!once) reported.set_value();
          once = true;
        });
      } catch (const TransferError& e) {
        o.error = e;
      }
      return o;
    });
    reported.get_future().wait();
    d.cancel();
    d.cancel();
    // An end at all is the kill after the grace period when SIGTERM is ignored.
    Outcome o = fut.get();
    ASSERT_TRUE(o.error) << describe(o);
    EXPECT_TRUE(o.error->isCancelled());
    if (mode == "stay") {
      EXPECT_TRUE(fs::exists(fake_ / "runstay.term")) << "no SIGTERM first";
    }
    d.cancel();  // after the end: nothing left to signal
  }
}

// The first helper's end must be seen although the second, launched meanwhile, still runs.
TEST_F(TorrentBridgeTest, TwoHelpersAtOnceEachEndOnTheirOwn) {
  Url first = source("first", "{\"total\":2,\"completed\":2}\n", "wait");
  Url second = source("second", "{\"total\":2,\"completed\":1}\n", "stay");
  TorrentDownloader a({}, paths_), b({}, paths_);
  auto fa = std::async(std::launch::async, [&] { return run(a, first, out_); });
  waitLaunched("first");
  auto fb = std::async(std::launch::async, [&] { return run(b, second, out_); });
  waitLaunched("second");
  fs::create_directories(out_);
  writeText(out_ / "first.torrent", "data");
  writeText(fake_ / "first.go", "");
  // An end hidden by the second helper would hang here.
  EXPECT_TRUE(fa.get().result);
  EXPECT_EQ(fb.wait_for(0s), std::future_status::timeout);
  b.cancel();
  EXPECT_TRUE(fb.get().error->isCancelled());
}

TEST_F(TorrentBridgeTest, HelperSearchOrder) {
  fs::path app = root_ / "app";
  // Deep enough to count ancestors of "bin": f is the first, then e, d, c, and b is the fifth. "a"
  // is the sixth and lies outside the search.
  fs::path exeDir = app / "a" / "b" / "c" / "d" / "e" / "f" / "bin";
  fs::create_directories(exeDir);
  auto makeExe = [](const fs::path& p, bool executable = true) {
    fs::create_directories(p.parent_path());
    writeText(p, "#!/bin/sh\n");
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read);
  };
  Paths p;
  p.executable = exeDir / "zelto";
  fs::path pathDir = root_ / "pathdir";
  // Holds a relative entry, an empty one and an absolute one. The absolute folder has no helper
  // yet, so nothing is found at first.
  p.pathEnv = "relative/dir::" + pathDir.string();
  EXPECT_EQ(TorrentDownloader::helperPath(p), std::nullopt);

  // Places that never qualify: a relative PATH entry, a directory, a file without x-permission.
  fs::create_directories(fs::current_path() / "relative" / "dir");
  // Relative entries resolve against the working directory, so this file has to be placed there to
  // prove that it is ignored. It is removed again below, as it lies outside the test's own tree.
  makeExe(fs::current_path() / "relative" / "dir" / "zelto-torrent");
  // Folders normally carry execute bits too, so a check of the permission alone would take this
  // one for a helper.
  fs::create_directories(exeDir / "zelto-torrent");
  // An environment entry that does not qualify is passed over, and the search gives no result
  // instead of this path.
  p.torrentHelperEnv = (root_ / "notexec").string();
  makeExe(root_ / "notexec", false);
  EXPECT_EQ(TorrentDownloader::helperPath(p), std::nullopt);
  fs::remove_all(fs::current_path() / "relative");

  // Each step below adds a nearer candidate, which then wins.
  struct Step {
    const char* name;
    fs::path file;
  };
  // Ordered from the weakest place to the strongest. Files from earlier steps stay, so each new
  // winner is shown to beat all the ones before it.
  const Step steps[] = {
      {"PATH entry", pathDir / "zelto-torrent"},
      {"fifth ancestor", app / "a" / "b" / "torrent-helper" / "zelto-torrent"},
      {"nearer ancestor", app / "a" / "b" / "c" / "d" / "torrent-helper" / "zelto-torrent"},
      {"exe dir", exeDir / "torrent-helper" / "zelto-torrent"},
      {"libexec", app / "a" / "b" / "c" / "d" / "e" / "f" / "libexec" / "zelto" / "zelto-torrent"},
      {"environment", root_ / "env-helper"},
  };
  // Beyond the fifth ancestor nothing is searched.
  makeExe(app / "a" / "torrent-helper" / "zelto-torrent");
  EXPECT_EQ(TorrentDownloader::helperPath(p), std::nullopt);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    makeExe(s.file);
    // Until this step the entry still names the file without execute permission, so the other
    // steps also show that the search goes on past it.
    if (std::string(s.name) == "environment") p.torrentHelperEnv = s.file.string();
    EXPECT_EQ(TorrentDownloader::helperPath(p), s.file);
  }
  // The folder made earlier occupies the name; it is empty, so a plain remove is enough to make
  // room for a real file.
  fs::remove(exeDir / "zelto-torrent");
  makeExe(exeDir / "zelto-torrent");
  p.torrentHelperEnv.reset();
  // With the environment entry gone, a helper right beside the executable wins over the libexec
  // and torrent-helper ones, which are still in place.
  EXPECT_EQ(TorrentDownloader::helperPath(p), exeDir / "zelto-torrent");
}

TEST_F(TorrentBridgeTest, RemoteTorrentFileIsFetchedToAPrivateTemporaryFile) {
  auto& server = test::FaultServer::instance();
  std::string sc = test::FaultServer::uniqueScenario();
  // The fake maps a fetched file to the case "remote", because the temporary name cannot be known
  // in advance.
  writeText(fake_ / "remote.out", "{\"total\":1,\"completed\":1}\n");
  fs::create_directories(out_);
  // The destination takes its name from the URL, so this file, and not one with the temporary
  // name, must exist for success.
  writeText(out_ / "x.torrent", "data");
  Outcome o = run(*Url::parse(server.url(sc, "x.torrent", "size=5000&seed=7")));
  ASSERT_TRUE(o.result) << describe(o);
  // Compares the copy the fake made while it ran, since the bridge has to delete the temporary
  // file and teardown fails if it remains.
  EXPECT_EQ(readText(fake_ / "remote.copy"), test::FaultServer::expectedContent(7, 0, 5000));
  auto argv = argvOf("remote");
  ASSERT_FALSE(argv.empty());
  // The source is the last argument, so this is the path the bridge gave to the helper.
  fs::path temp = argv.back();
  EXPECT_EQ(temp.parent_path(), paths_.tmpDir);
  EXPECT_TRUE(temp.filename().string().starts_with("zelto-"));
  EXPECT_EQ(temp.extension(), ".torrent");
  // 36 characters stand between the prefix and the extension: 6 + 36 + 8 = 50 in all.
  EXPECT_EQ(temp.filename().string().size(), std::string("zelto-.torrent").size() + 36);
  // The provisional name is the URL's, not the temporary file's.
  EXPECT_EQ(o.starts, std::vector<std::string>{"x.torrent"});
  // Only the builder's headers: the request carries the default user agent.
  auto log = server.settledLog(sc);
  // The file is fetched with a single request, with no separate probe before it.
  ASSERT_EQ(log.size(), 1u);
  bool agent = false;
  // Each logged header is a pair of name and value. If the name is missing, the flag stays false
  // and the check below fails.
  for (const auto& h : log[0]["headers"]) {
    if (h[0] == "User-Agent") agent = h[1] == DownloadOptions::defaultUserAgent;
  }
  EXPECT_TRUE(agent);
}

TEST_F(TorrentBridgeTest, RemoteTorrentFileFailures) {
  auto& server = test::FaultServer::instance();
  struct Case {
    const char* knobs;
    std::string error;
  };
  // The second size equals 12 << 20, so a remote and a local file of the same length are refused
  // with the same text.
  const Case cases[] = {
      {"status=404", "Server returned HTTP 404"},
      // The helper's limit, which it applies to a local file alike.
      {"size=12582912", "Disk error: torrent file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    Outcome o =
        run(*Url::parse(server.url(test::FaultServer::uniqueScenario(), "x.torrent", c.knobs)));
    ASSERT_TRUE(o.error) << describe(o);
    EXPECT_EQ(o.error->description(), c.error);
    // A fetched file would run as "remote", so this shows that the failure came before the launch.
    // Teardown also checks that no partial file stays behind.
    EXPECT_FALSE(launched("remote"));
  }
}

TEST_F(TorrentBridgeTest, StalledRemoteTorrentFileCancelsPromptly) {
  auto& server = test::FaultServer::instance();
  TorrentDownloader d({}, paths_);
  const std::string sc = test::FaultServer::uniqueScenario();
  Url src = *Url::parse(server.url(sc, "x.torrent", "hold_head"));
  auto fut = std::async(std::launch::async, [&] { return run(d, src, out_); });
  ASSERT_TRUE(server.waitFor(sc, "held>=1"));
  d.cancel();
  Outcome o = fut.get();
  ASSERT_TRUE(o.error) << describe(o);
  EXPECT_TRUE(o.error->isCancelled());
  EXPECT_FALSE(launched("remote"));
  // The server still held the head: the cancel ended the wait.
  EXPECT_TRUE(test::FaultServer::leftDuringHold(server.settledLog(sc).at(0)));
}
