// The main view with 1,000 downloads, 200 of them reporting four times a second from their
// runner threads for 20 s, sorted by Speed descending with one active download selected and
// the inspector pane shown; then a header click, then 10 s idle. Printed per second: main-thread
// CPU, the lateness of a 10 ms probe timer, pulses, dataChanged, layoutChanged, table paints.
// Usage: ui_table [--items N] [--active N] [--seconds S] [--idle S]
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QHeaderView>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "AppFakes.hpp"
#include "LoopTiming.hpp"
#include "ScriptedRunners.hpp"
#include "bridge/AppModelQt.hpp"
#include "bridge/DownloadCommands.hpp"
#include "bridge/QtMainExecutor.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/AnimationClock.hpp"
#include "platform/CredentialStore.hpp"
#include "services/AppModel.hpp"
#include "services/UserDefaults.hpp"
#include "views/DownloadListModel.hpp"
#include "views/DownloadTable.hpp"
#include "views/MainView.hpp"

using namespace zelto;
using namespace zelto::bench;
namespace fs = std::filesystem;

namespace {

// Puts a real main view over scripted transfers in a temporary directory and measures how busy the
// main thread gets. A driver thread pushes progress into the runners, and the effects show up on
// the main thread as pulses, proxy signals and events, all tallied in one shared Counters.
// runPhase resets that tally, turns the event loop for a second at a time and can print a row. The
// runners must have started before the driver reports, and the driver is joined before the pause
// and the idle measurement, so the idle figures contain no reports.
struct Counters {
  int pulses = 0;
  int dataChanged = 0;
  int layoutChanged = 0;
  int paints = 0;
  int timerEvents = 0;
};

// Installed on the application, so it sees events for every object on the main thread, not just
// the table. It holds a reference and a bare pointer, so the counters and the viewport must stay
// alive while it is installed.
class Counting : public QObject {
 public:
  Counting(Counters& c, QObject* viewport) : c_(c), viewport_(viewport) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == viewport_ && e->type() == QEvent::Paint) ++c_.paints;
    // Counted for whichever object receives it, including the probe timer while that runs.
    if (e->type() == QEvent::Timer) ++c_.timerEvents;
    // False passes the event on, so counting doesn't change what the widgets receive.
    return false;
  }

 private:
  Counters& c_;
  QObject* viewport_;
};

}  // namespace

int main(int argc, char** argv) {
  int items = 1000, active = 200, seconds = 20, idleSeconds = 10;
  // Options are read as name and value pairs. A last name without a value is ignored, an unknown
  // name is skipped with its value, and atoi turns text that is no number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--items")
      items = v;
    else if (a == "--active")
      active = v;
    else if (a == "--seconds")
      seconds = v;
    else if (a == "--idle")
      idleSeconds = v;
  }
  // The start-up wait expects exactly `active` runners, which fewer items could not supply. With
  // only --items 50 given, the default 200 becomes 50.
  active = std::min(active, items);
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  QApplication::setFont(font);

  // The process id keeps runs at the same time out of each other's directories.
  const fs::path tmp = fs::temp_directory_path() / ("zelto-ui-table-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "dl");
  Paths paths;
  paths.dataDir = tmp / "data";
  paths.downloadsDir = tmp / "dl";
  paths.homeDir = tmp;
  paths.tmpDir = tmp;

  {
    // Later objects in this block are built from earlier ones and are destroyed in reverse order,
    // so the view goes before the bridge, the model and the manager. The block closes before the
    // directory is removed.
    QtMainExecutor executor;
    auto runners = std::make_shared<test::ScriptedRunnerFactory>();
    SystemClock clock;
    UserDefaults defaults(UserDefaults::defaultFile(tmp / "config"));
    test::FakePasteboard pasteboard;
    test::FakeWorkspace workspace;
    test::FakeBadge badge;
    test::FakeNotifications notifications;
    test::FakeFileChooser chooser;
    // The production store, as the application uses it.
    DownloadManager manager(executor, runners,
                            std::shared_ptr<CredentialStore>(makeSecretServiceStore()), paths);
    AppModel model(manager, AppPorts{executor, clock, defaults, pasteboard, workspace, badge,
                                     notifications, chooser});
    AppModelQt bridge(model);
    RefreshPulse pulse(bridge);
    MotionPreference motion;
    AnimationClock frames([&] { return clock.wallNow().sinceReferenceDate; });
    DownloadCommands commands(bridge, defaults, DownloadCommands::Hooks{});
    MainView view(bridge, pulse, commands, frames, motion);
    view.resize(1280, 800);
    defaults.setBool("showInspector", true);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) return 1;

    std::printf("# ui-table: %d downloads, %d reporting at 4 Hz for %d s, then %d s idle\n", items,
                active, seconds, idleSeconds);
    // Raised before anything is added, so all `active` downloads can run at once. A lower limit
    // would hold some back and the wait for the runners would fail.
    manager.setMaxConcurrentDownloads(active);
    std::vector<DownloadManager::ItemPtr> all;
    for (int i = 0; i < items; ++i) {
      auto u = Url::parse("https://bench.invalid/file-" + std::to_string(i) + ".bin");
      all.push_back(manager.add(
          {.url = *u, .directory = Url::fromFilePath(tmp / "dl"), .startImmediately = i < active}));
    }
    if (!spinUntil([&] { return runners->count() == static_cast<size_t>(active); })) {
      std::fprintf(stderr, "runners did not start\n");
      return 1;
    }
    // 1 GiB. Even the fastest starting rate of the default run, 2.19 MB/s, would need about 490 s
    // for it.
    const int64_t total = 1 << 30;
    for (int i = 0; i < active; ++i) {
      auto r = runners->runner(static_cast<size_t>(i));
      r->waitEntered();
      RemoteInfo info;
      info.totalSize = total;
      r->start(tmp / "dl" / ("file-" + std::to_string(i) + ".bin"), info);
    }
    spinUntil([&] { return manager.activeCount() == active; });
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::processEvents();
      bridge.flushNow();
    }
    // Sorted by Speed, fastest first; one active download selected.
    view.table()->setSortKeys({{SortField::speed, false}});
    model.setSelection({all[0]->id()});

    Counters counters;
    DownloadSortFilterProxy& proxy = view.table()->proxy();
    // These connections name no receiver object, so each lambda runs in the thread that emits the
    // signal. The counters are plain ints and depend on that being the main thread.
    QObject::connect(&pulse, &RefreshPulse::refresh, [&] { ++counters.pulses; });
    QObject::connect(&proxy, &QAbstractItemModel::dataChanged, [&] { ++counters.dataChanged; });
    QObject::connect(&proxy, &QAbstractItemModel::layoutChanged, [&] { ++counters.layoutChanged; });
    Counting filter(counters, view.table()->viewport());
    app.installEventFilter(&filter);

    // Reports from one driver thread, at random phases, with drifting rates and 16 segments.
    std::atomic<bool> driving{true};
    std::thread driver([&] {
      // The fixed seed repeats the starting phases. Later drift values go to whichever download
      // falls due next, so the rates can still differ between runs.
      std::mt19937 rng(42);
      std::uniform_real_distribution<double> phase(0, 0.25), drift(-0.2, 0.2);
      using Clock = std::chrono::steady_clock;
      const auto t0 = Clock::now();
      std::vector<double> next(static_cast<size_t>(active)), rate(static_cast<size_t>(active));
      std::vector<int64_t> received(static_cast<size_t>(active), 0);
      for (int i = 0; i < active; ++i) {
        next[static_cast<size_t>(i)] = phase(rng);
        // Download 0 starts at 200,000 bytes per second and download 199 at 2,190,000. The drift
        // then changes the order, which gives the Speed sort rows to move.
        rate[static_cast<size_t>(i)] = 2e5 + 1e4 * i;
      }
      while (driving) {
        const double now = std::chrono::duration<double>(Clock::now() - t0).count();
        for (int i = 0; i < active; ++i) {
          const auto k = static_cast<size_t>(i);
          if (next[k] > now) continue;
          // Counted from the due time, not from `now`, so lateness doesn't add up: a report due at
          // 0.250 s and sent at 0.253 s is next due at 0.500 s. After a stall, missed reports are
          // made up one per pass.
          next[k] += 0.25;
          rate[k] = std::max(1e4, rate[k] * (1 + drift(rng)));
          // A report covers a quarter second, so 160,000 bytes per second adds 40,000 bytes. The
          // cap at total - 1 keeps a download from reaching its full size during the run.
          received[k] =
              std::min<int64_t>(total - 1, received[k] + static_cast<int64_t>(rate[k] / 4));
          DownloadProgress p;
          p.totalBytes = total;
          p.receivedBytes = received[k];
          p.bytesPerSecond = rate[k];
          p.activeConnections = 16;
          p.connectionLimit = 16;
          const int64_t part = total / 16;
          // Received bytes are spread evenly over the segments. Since received stays below total,
          // received / 16 is less than one part (67,108,864 bytes) and no position passes its
          // segment's end.
          for (int s = 0; s < 16; ++s) {
            const int64_t start = s * part;
            p.segments.push_back(
                {start, s == 15 ? total - 1 : start + part - 1, start + received[k] / 16, true, 0});
          }
          runners->runner(k)->progress(std::move(p));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });

    // The probe: a 10 ms timer whose lateness is what a user's input would wait.
    std::vector<double> lateness;
    QElapsedTimer probeClock;
    probeClock.start();
    qint64 lastProbe = probeClock.nsecsElapsed();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = probeClock.nsecsElapsed();
      // The time since the last firing beyond the 10 ms interval: a gap of 13.2 ms gives 3.2, and
      // an early firing at 9.6 ms gives 0.
      lateness.push_back(std::max(0.0, (now - lastProbe) / 1e6 - 10));
      lastProbe = now;
    });

    std::printf("%4s %7s %8s %8s %8s %7s %6s %7s %6s\n", "sec", "cpu%", "p50 ms", "p99 ms",
                "max ms", "pulses", "data", "layout", "paint");
    std::vector<double> allLateness;
    double worstCpu = 0;
    int worstLayoutPerPulse = 0;
    // Each one-second slice starts from zeroed counters and an empty lateness list. With print
    // false the slice still resets them, but adds nothing to the totals or worst values used in
    // the summary.
    auto runPhase = [&](int secs, bool print) {
      for (int s = 0; s < secs; ++s) {
        counters = Counters{};
        lateness.clear();
        const double cpu0 = threadCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        runFor(1000);
        // Divided by the measured time, since runFor can overrun its second: 0.6 s of CPU over 1.2
        // s is 50 %.
        const double cpu = 100 * (threadCpuSeconds() - cpu0) / (wall.elapsed() / 1000.0);
        if (print) {
          std::printf("%4d %7.1f %8.2f %8.2f %8.2f %7d %6d %7d %6d\n", s + 1, cpu,
                      percentile(lateness, 0.5), percentile(lateness, 0.99),
                      percentile(lateness, 1.0), counters.pulses, counters.dataChanged,
                      counters.layoutChanged, counters.paints);
          std::fflush(stdout);
          allLateness.insert(allLateness.end(), lateness.begin(), lateness.end());
          worstCpu = std::max(worstCpu, cpu);
          if (counters.pulses > 0) {
            // Rounds up, so 5 layout changes over 4 pulses count as 2. The check above avoids
            // dividing by zero in a second without pulses.
            worstLayoutPerPulse =
                std::max(worstLayoutPerPulse,
                         (counters.layoutChanged + counters.pulses - 1) / counters.pulses);
          }
        }
      }
    };
    probe.start();
    runPhase(1, false);  // settle
    runPhase(seconds, true);
    probe.stop();

    // A header click (Name) to the next paint of the table.
    int paintsBefore = counters.paints;
    QHeaderView* header = view.table()->horizontalHeader();
    // The middle of the Name section, away from its edges, where a press could start a column
    // resize instead of a sort.
    const int x = header->sectionViewportPosition(DownloadListModel::name) +
                  header->sectionSize(DownloadListModel::name) / 2;
    QElapsedTimer click;
    click.start();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    spinUntil([&] { return counters.paints > paintsBefore; }, 5000);
    const double resortMs = click.nsecsElapsed() / 1e6;

    driving = false;
    // Joined before the pause, so no report reaches a runner while the downloads stop, and before
    // the locals the thread uses by reference go away.
    driver.join();
    manager.pauseAll();
    spinUntil([&] { return manager.activeCount() == 0; });
    runPhase(2, false);  // the last pulse and saves drain

    // Idle: no animation, repaints only for the Added cells.
    counters = Counters{};
    const double idleCpu0 = threadCpuSeconds();
    QElapsedTimer idle;
    idle.start();
    runFor(idleSeconds * 1000);
    const double idleCpu = 100 * (threadCpuSeconds() - idleCpu0) / (idle.elapsed() / 1000.0);

    std::printf(
        "\nactive phase: lateness p50 %.2f ms, p99 %.2f ms, max %.2f ms; CPU max %.1f %%; "
        "layoutChanged per pulse at most %d\n",
        percentile(allLateness, 0.5), percentile(allLateness, 0.99), percentile(allLateness, 1.0),
        worstCpu, worstLayoutPerPulse);
    std::printf("re-sort by Name: %.1f ms from the click to the next paint\n", resortMs);
    std::printf(
        "idle %d s: %d timer events, %d table paints, %d pulses, CPU %.2f %%, animation "
        "clock %s\n",
        idleSeconds, counters.timerEvents, counters.paints, counters.pulses, idleCpu,
        frames.isRunning() ? "running" : "stopped");
    // The filter and the counters are destroyed before the view, whose teardown can still send
    // events.
    app.removeEventFilter(&filter);
  }
  std::error_code ec;
  // With an error code passed, a failed cleanup doesn't throw and the run still ends with 0.
  fs::remove_all(tmp, ec);
  return 0;
}
