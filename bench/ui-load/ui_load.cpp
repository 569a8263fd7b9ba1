// The app under load, driven as a user drives it: three downloads at full loopback speed with 16
// connections each while the table, the inspector of one of them and the status bar are shown;
// then select-all, Clear Completed, Space, Resume All and a removal on 2,000 downloads, and
// 6,000 links started from the sheet. Printed: the main thread's CPU share, the lateness of a
// 10 ms probe timer (median, p99, max), how long a second launch waits for its answer, and how
// long each action holds the window until it has painted its result.
// Usage: ui_load --base URL --work DIR [--rounds R] [--seconds S] [--items N] [--links N]
//   URL serves a.bin, b.bin, c.bin (large) and small.bin; DIR is a scratch folder
//   (bench/ui-load/run sets both up).
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "AppFakes.hpp"
#include "LoopTiming.hpp"
#include "bridge/DownloadCommands.hpp"
#include "bridge/QtMainExecutor.hpp"
#include "components/Plurals.hpp"
#include "manager/ProductionRunnerFactory.hpp"
#include "platform/CredentialStore.hpp"
#include "services/AppModel.hpp"
#include "services/DownloadFilter.hpp"
#include "services/UserDefaults.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/ZeltoApp.hpp"
#include "views/DownloadTable.hpp"
#include "views/LinkGrabberView.hpp"
#include "views/MainView.hpp"

using namespace zelto;
using namespace zelto::bench;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// A 10 ms timer: how late it fires is how long a key press would wait.
class Probe {
 public:
  Probe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      late_.push_back(std::max(0.0, static_cast<double>(now - last_) / 1e6 - 10));
      last_ = now;
    });
    clock_.start();
  }
  void start() {
    late_.clear();
    last_ = clock_.nsecsElapsed();
    timer_.start();
  }
  // What it measured since start(), also the wait that is still going on.
  std::vector<double> stop() {
    timer_.stop();
    late_.push_back(std::max(0.0, static_cast<double>(clock_.nsecsElapsed() - last_) / 1e6 - 10));
    return std::exchange(late_, {});
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  std::vector<double> late_;
};

// A second launch on its own thread, as `zelto LINK` would forward: the milliseconds until
// the primary answered, or -1 without an answer.
std::future<double> secondLaunch(const fs::path& socket, const std::string& link) {
  return std::async(std::launch::async, [socket, link] {
    const auto t0 = Steady::now();
    const SendResult r = sendToPrimary(socket, {{link}, ""}, std::chrono::seconds(5));
    return r == SendResult::accepted ? msSince(t0) : -1.0;
  });
}

double awaitLaunch(std::future<double>& f) {
  spinUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return f.get();
}

struct Row {
  std::string what;
  double ms = -1;    // until applied, or the launch's wait; < 0: not timed
  double busy = -1;  // the main thread's CPU time the action caused, ms
  double cpu = -1;   // the main thread's share of one core, %
  std::vector<double> late = {};
  std::string goal = "";
  bool met = true;
};

std::string figure(double v, const char* format) {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

void printHeader() {
  std::printf(
      "| what | applied or answered, ms | main thread busy, ms | main thread CPU, %% | "
      "lateness p50 / p99 / max, ms | goal | |\n|---|---|---|---|---|---|---|\n");
}

void printRow(const Row& r) {
  std::string late = "-";
  if (!r.late.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", percentile(r.late, 0.5),
                  percentile(r.late, 0.99), percentile(r.late, 1.0));
    late = buf;
  }
  std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.what.c_str(),
              figure(r.ms, "%.1f").c_str(), figure(r.busy, "%.1f").c_str(),
              figure(r.cpu, "%.1f").c_str(), late.c_str(), r.goal.c_str(),
              r.met ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  fs::path work;
  int seconds = 10, rounds = 3, items = 2000, links = 6000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--base") base = v;
    if (a == "--work") work = v;
    if (a == "--seconds") seconds = std::stoi(v);
    if (a == "--rounds") rounds = std::stoi(v);
    if (a == "--items") items = std::stoi(v);
    if (a == "--links") links = std::stoi(v);
  }
  if (base.empty() || work.empty()) {
    std::fprintf(stderr, "usage: ui_load --base URL --work DIR [--seconds S] [--items N]\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  QApplication::setFont(font);
  Plurals::install(app);

  fs::create_directories(work / "data");
  fs::create_directories(work / "dl");
  Paths paths;
  paths.dataDir = work / "data";
  paths.downloadsDir = work / "dl";
  paths.homeDir = work;
  paths.tmpDir = work;
  const Url dl = Url::fromFilePath(work / "dl");
  auto link = [&](const std::string& path) { return *Url::parse(base + "/" + path); };
  std::vector<Row> rows;

  {
    QtMainExecutor executor;
    SystemClock clock;
    UserDefaults defaults(UserDefaults::defaultFile(work / "config"));
    test::FakePasteboard pasteboard;
    test::FakeWorkspace workspace;
    test::FakeBadge badge;
    test::FakeNotifications notifications;
    test::FakeFileChooser chooser;
    DownloadManager manager(executor, std::make_shared<ProductionRunnerFactory>(paths),
                            std::shared_ptr<CredentialStore>(makeSecretServiceStore()), paths);
    AppModel model(manager, AppPorts{executor, clock, defaults, pasteboard, workspace, badge,
                                     notifications, chooser});
    // The windows as the application assembles them: menus, commands, the sheet, the tray.
    ZeltoApp ui(model, defaults);
    MainView& view = ui.scene().view();
    DownloadCommands& commands = ui.commands();
    ui.mainWindow().resize(1280, 800);
    defaults.setBool("showInspector", true);
    ui.mainWindow().show();
    if (!QTest::qWaitForWindowExposed(&ui.mainWindow())) return 1;
    model.start();  // the one-second tick: throughput history, the chart, selection pruning

    // The primary's side of a second launch, as main() serves it: answer, then work.
    const fs::path socket = work / "instance";
    InstanceServer server([&](const ForwardRequest& r) {
      std::vector<Url> urls;
      for (const auto& u : r.urls) {
        if (auto parsed = Url::parse(u)) urls.push_back(*parsed);
      }
      executor.post([&model, urls] {
        for (const auto& u : urls) model.handleURL(u);
      });
      return true;
    });
    if (!server.listen(socket)) return 1;
    const std::string forwarded =
        "zelto://add?url=" +
        QUrl::toPercentEncoding(QString::fromStdString(base + "/small.bin")).toStdString();

    DownloadTable* table = view.table();
    Probe probe;

    // --- Three transfers at full speed, 16 connections each --------------------------------
    // In rounds: a round lasts while all three run (the files are a few seconds long at this
    // speed, and their data is deleted after each round), sampled every half second.
    std::printf("# ui-load: 3 downloads at full loopback speed, 16 connections each, %d rounds\n",
                rounds);
    std::printf("%5s %4s %7s %8s %8s %8s %9s %10s\n", "round", "s", "cpu%", "p50 ms", "p99 ms",
                "max ms", "MiB/s", "launch ms");
    std::vector<double> transferLate, launches;
    double cpuSum = 0, wallSum = 0;
    for (int round = 1; round <= rounds; ++round) {
      std::vector<DownloadManager::NewDownload> three;
      for (const char* name : {"a.bin", "b.bin", "c.bin"})
        three.push_back({.url = link(name), .directory = dl, .connections = 16});
      auto running = manager.add(std::move(three));
      if (!spinUntil([&] {
            return std::all_of(running.begin(), running.end(), [](const auto& i) {
              return i->status() == DownloadStatus::downloading && i->bytesPerSecond() > 0;
            });
          })) {
        std::fprintf(stderr, "the transfers did not start\n");
        return 1;
      }
      model.setSelection({running[0]->id()});  // the inspector shows its chart
      runFor(500);
      const auto roundStart = Steady::now();
      while (manager.activeCount() == 3 && msSince(roundStart) < 1000.0 * seconds) {
        const double cpu0 = threadCpuSeconds();
        const auto t0 = Steady::now();
        probe.start();
        auto launch = secondLaunch(socket, forwarded);
        runFor(500);
        const double answered = awaitLaunch(launch);
        std::vector<double> late = probe.stop();
        const double wall = msSince(t0) / 1000, cpu = threadCpuSeconds() - cpu0;
        if (manager.activeCount() < 3) break;  // one ended within: not the load measured
        cpuSum += cpu;
        wallSum += wall;
        launches.push_back(answered < 0 ? 1e9 : answered);
        std::printf("%5d %4.1f %7.1f %8.2f %8.2f %8.2f %9.0f %10.1f\n", round,
                    msSince(roundStart) / 1000, 100 * cpu / wall, percentile(late, 0.5),
                    percentile(late, 0.99), percentile(late, 1.0),
                    manager.totalBytesPerSecond() / (1 << 20), answered);
        std::fflush(stdout);
        transferLate.insert(transferLate.end(), late.begin(), late.end());
      }
      manager.pause(running);
      spinUntil([&] { return manager.activeCount() == 0; });
      manager.remove(running, true);
      model.setSelection({});
      runFor(500);
    }
    const double transferCpu = wallSum > 0 ? 100 * cpuSum / wallSum : 0;
    rows.push_back({.what = "3 transfers, table, inspector and status bar shown",
                    .cpu = transferCpu,
                    .late = transferLate,
                    .goal = "CPU < 10 %, p99 < 16 ms",
                    .met = transferCpu < 10 && percentile(transferLate, 0.99) < 16});
    rows.push_back({.what = "second launch answered, slowest of " + std::to_string(launches.size()),
                    .ms = percentile(launches, 1.0),
                    .goal = "< 50 ms",
                    .met = !launches.empty() && percentile(launches, 1.0) < 50});
    // --- Bulk actions on 2,000 downloads ------------------------------------------------------
    // Nothing starts: what is timed is the action itself, not the transfers it would begin.
    manager.setMaxConcurrentDownloads(0);
    auto addSettled = [&](int n, const std::string& prefix) {
      std::vector<DownloadManager::NewDownload> list;
      for (int i = 0; i < n; ++i) {
        list.push_back({.url = link(prefix + std::to_string(i) + ".bin"),
                        .directory = dl,
                        .startImmediately = false});
      }
      return manager.add(std::move(list));
    };
    auto all = addSettled(items, "missing/f");
    int failed = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      // 1,356 of 2,000 completed, spread through the list; 641 of the rest failed.
      if ((i + 1) * 1356 / 2000 != i * 1356 / 2000) {
        all[i]->setStatus(DownloadStatus::completed);
        all[i]->setDestination(Url::fromFilePath(work / "dl" / all[i]->filename()));
      } else if (failed++ < 641) {
        all[i]->setStatus(DownloadStatus::failed);
      }
    }
    runFor(500);
    std::printf("\n# bulk actions on %zu downloads\n", all.size());
    // An action's cost: the wall time until its change is applied (done() holds and the flush
    // it posted has run), and the main thread's CPU time over a window of 400 ms from its start
    // (the flush, the refresh pulse 100 ms later, the repaints) less what an idle 400 ms costs,
    // measured just before (the animation of the bars, the clock of the Added cells).
    constexpr int window = 400;
    // `limit` in ms for both figures; 0: no goal.
    auto timed = [&](const std::string& what, double limit, const std::function<void()>& act,
                     const std::function<bool()>& done) {
      const double idle0 = threadCpuSeconds();
      runFor(window);
      const double idle = threadCpuSeconds() - idle0;
      const double cpu0 = threadCpuSeconds();
      const auto t0 = Steady::now();
      probe.start();
      act();
      bool posted = false;
      QTimer::singleShot(0, [&] { posted = true; });  // after the flush the action posted
      spinUntil([&] { return posted && done(); });
      Row r;
      r.what = what;
      r.ms = msSince(t0);
      if (r.ms < window) runFor(static_cast<int>(window - r.ms));
      r.late = probe.stop();
      const double spent = msSince(t0);
      r.busy = std::max(0.0, 1000 * (threadCpuSeconds() - cpu0) - 1000 * idle * spent / window);
      r.goal = limit > 0 ? "< " + std::to_string(static_cast<int>(limit)) + " ms" : "-";
      r.met = limit <= 0 || (r.ms < limit && r.busy < limit);
      rows.push_back(r);
      printRow(r);
    };
    auto key = [&](Qt::Key k, Qt::KeyboardModifiers mods = {}) {
      table->setFocus();
      QTest::keyClick(table, k, mods);
    };
    printHeader();
    timed(
        "select all (Ctrl+A) on 2,000", 100, [&] { key(Qt::Key_A, Qt::ControlModifier); },
        [&] { return model.selection().size() == manager.items().size(); });
    timed(
        "Clear Completed: 1,356 of 2,000 selected go", 100,
        [&] { commands.action(Command::clearCompleted)->trigger(); },
        [&] { return table->model()->rowCount() == static_cast<int>(all.size()) - 1356; });
    timed(
        "Space on the 644 left", 100, [&] { key(Qt::Key_Space); },
        [&] { return manager.items().front()->status() == DownloadStatus::queued; });
    for (const auto& i : manager.items()) i->setStatus(DownloadStatus::failed);
    timed(
        "Resume All on 644 failed", 100, [&] { commands.action(Command::resumeAll)->trigger(); },
        [&] { return manager.items().back()->status() == DownloadStatus::queued; });
    auto more = addSettled(1356, "done/f");
    for (const auto& i : more) i->setStatus(DownloadStatus::completed);
    model.setFilter(DownloadFilter::completed());
    runFor(300);
    key(Qt::Key_A, Qt::ControlModifier);
    runFor(300);
    timed(
        "Remove 1,356 from the Completed filter", 100,
        [&] {
          model.requestRemoval(model.selection(), false);
          spinUntil([&] { return view.removalDialog() != nullptr; }, 5000);
          for (QAbstractButton* b : view.removalDialog()->buttons()) {
            if (b->text() == "Remove") b->click();
          }
        },
        [&] { return model.deleting().empty() && table->model()->rowCount() == 0; });
    model.setFilter(DownloadFilter::all());

    // --- 6,000 links from the sheet, while a second launch forwards one more -----------------
    std::string pasted;
    for (int i = 0; i < links; ++i) pasted += base + "/new/f" + std::to_string(i) + ".bin\n";
    const size_t listed = manager.items().size();
    runFor(300);
    timed(
        "the sheet opens with " + std::to_string(links) + " links", 0,
        [&] { model.showGrabber(pasted); },
        [&] { return view.sheet() && view.sheet()->isVisible(); });
    auto* sheet = qobject_cast<LinkGrabberView*>(view.sheet());
    std::future<double> launch;
    timed(
        "Start Downloads: " + std::to_string(links) + " links added", 1000,
        [&] {
          launch = secondLaunch(socket, forwarded);
          sheet->startButton()->click();
        },
        [&] { return manager.items().size() >= listed + static_cast<size_t>(links); });
    const double answered = awaitLaunch(launch);
    rows.push_back({.what = "second launch during the add",
                    .ms = answered,
                    .goal = "< 50 ms",
                    .met = answered >= 0 && answered < 50});

    std::printf("\n# summary\n");
    printHeader();
    for (const Row& r : rows) printRow(r);
    manager.pauseAll();
    spinUntil([&] { return manager.activeCount() == 0; });
  }
  const bool met = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.met; });
  return met ? 0 : 3;
}
