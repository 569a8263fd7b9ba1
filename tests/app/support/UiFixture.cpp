/*
 * Builds the manager, model, bridge, pulse and commands on a scratch folder, puts the main view on
 * top, and drives them through Qt's event loop. startModel() makes the lower parts once, and
 * makeView() and addItem() call it themselves, so a state file from writeList() has to be written
 * before any of them. Actions that change state end in pump(), which lets the views catch up
 * before the test looks. Where work finishes at an unknown moment, waitUntil() polls instead.
 */
#include "UiFixture.hpp"

#include <QApplication>
#include <QDir>
#include <QHeaderView>

#include "manager/ManagerState.hpp"
#include "manager/StateFile.hpp"
#include "views/DownloadTable.hpp"

namespace zelto::test {

// Reverse order of construction: the view was given references to the bridge, pulse and commands,
// those to the bridge, and so on down to the manager. Resetting a lower part first would leave the
// ones above it with dangling references.
void UiFixture::TearDown() {
  view.reset();
  commands.reset();
  pulse.reset();
  bridge.reset();
  model.reset();
  manager.reset();
}

// Home and temporary folders are the scratch folder too, so the manager is given no path of the
// real user.
Paths UiFixture::paths() const {
  Paths p;
  p.dataDir = scratch / "data";
  p.downloadsDir = scratch / "dl";
  p.homeDir = scratch.path();
  p.tmpDir = scratch.path();
  return p;
}

// A second call does nothing, so the parts a test already holds references to stay in place.
void UiFixture::startModel() {
  if (model) return;
  manager = std::make_unique<DownloadManager>(executor, runners, keyring, paths());
  model = std::make_unique<AppModel>(*manager, AppPorts{executor, clock, defaults, pasteboard,
                                                        workspace, badge, notifications, chooser});
  bridge = std::make_unique<AppModelQt>(*model);
  pulse = std::make_unique<RefreshPulse>(*bridge);
  commands = std::make_unique<DownloadCommands>(*bridge, defaults, DownloadCommands::Hooks{});
}

MainView& UiFixture::makeView(bool show) {
  startModel();
  view = std::make_unique<MainView>(*bridge, *pulse, *commands, frames, motion);
  view->resize(1100, 680);
  if (show) {
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  pump();
  return *view;
}

// Dereferences the view and bridge, so makeView() must have run first.
InspectorView& UiFixture::showInspector() {
  auto* inspector = new InspectorView(*bridge, *pulse, frames, motion);
  view->setInspector(inspector);
  defaults.setBool("showInspector", true);
  pump();
  return *inspector;
}

// A flush can post new events and an event can give the next flush work, hence several rounds. The
// null checks allow a call before startModel().
void UiFixture::pump() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (bridge) bridge->flushNow();
    if (pulse) pulse->flushNow();
  }
}

bool UiFixture::waitUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(20000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    // The wait ends after 20 ms even when no event arrives, so the flushes below and the condition
    // still get their turn.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    if (bridge) bridge->flushNow();
    if (pulse) pulse->flushNow();
  }
  return true;
}

Url UiFixture::url(const std::string& text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << text;
  // A bad link fails the test but yields an empty Url, as dereferencing the empty optional would
  // be undefined.
  return u ? *u : Url();
}

std::vector<DownloadRecord> UiFixture::writeList(
    size_t count, const std::function<DownloadStatus(size_t)>& status) {
  ManagerState state;
  state.defaultDirectory = Url::fromFilePath(scratch / "dl");
  // One base time for the whole list. With count 3, f0 is added 3 s before it and f2 1 s before,
  // so a completion stamped with it is later than every addition.
  const Date added = Date::now();
  for (size_t i = 0; i < count; ++i) {
    DownloadRecord r;
    r.id = Uuid::random();
    r.filename = "f" + std::to_string(i) + ".bin";
    r.url = url("http://127.0.0.1:9/" + r.filename);
    r.directory = state.defaultDirectory;
    r.connections = 16;
    r.status = status(i);
    r.totalBytes = 1 << 20;
    if (r.status == DownloadStatus::completed) {
      r.destination = Url::fromFilePath(scratch / "dl" / r.filename);
      r.receivedBytes = *r.totalBytes;
      r.completedAt = added;
    }
    // One second apart, in list order: the table's newest-first order is the list reversed.
    r.addedAt = Date{added.sinceReferenceDate - static_cast<double>(count - i)};
    state.items.push_back(std::move(r));
  }
  EXPECT_EQ(StateFile::write(*paths().stateFile(), state), std::nullopt);
  return state.items;
}

UiFixture::ItemPtr UiFixture::addItem(const std::string& link, bool start,
                                      std::optional<std::string> name) {
  startModel();
  auto item = manager->add({.url = url(link),
                            .directory = Url::fromFilePath(scratch / "dl"),
                            .filenameHint = name,
                            .startImmediately = start});
  pump();
  return item;
}

UiFixture::ItemPtr UiFixture::addRunning(const std::string& link, const std::string& name,
                                         int64_t total, int64_t received, double rate) {
  // Taken before adding, since the new runner gets the next index: with 2 runners made, n is 2 and
  // the wait ends at a count of 3. Another queued download starting meanwhile could take that
  // index.
  const size_t n = runners->count();
  auto item = addItem(link, true, name);
  EXPECT_TRUE(waitUntil([&] { return runners->count() > n; }));
  auto runner = runners->runner(n);
  EXPECT_TRUE(runner->waitEntered());
  if (item->isTorrent()) {
    runner->startTorrent(name);
  } else {
    RemoteInfo info;
    info.totalSize = total;
    runner->start(scratch / "dl" / name, info);
  }
  DownloadProgress p;
  p.totalBytes = total;
  p.receivedBytes = received;
  p.bytesPerSecond = rate;
  p.activeConnections = 3;
  p.connectionLimit = 8;
  runner->progress(p);
  // Both checks matter: with `received` 0 the byte count may match before the progress report has
  // arrived.
  EXPECT_TRUE(waitUntil([&] {
    return item->status() == DownloadStatus::downloading && item->receivedBytes() == received;
  }));
  pump();
  return item;
}

int UiFixture::rowCount() const {
  return view->table()->model()->rowCount();
}

QString UiFixture::cellText(int row, int column) const {
  return view->table()->model()->index(row, column).data(Qt::DisplayRole).toString();
}

void UiFixture::clickRow(int row, Qt::KeyboardModifiers mods) {
  DownloadTable* t = view->table();
  // The row must be scrolled into view, otherwise its centre lies outside the viewport and the
  // click misses it.
  QRect r = t->visualRect(t->model()->index(row, 0));
  QTest::mouseClick(t->viewport(), Qt::LeftButton, mods, r.center());
  pump();
}

void UiFixture::clickHeader(int column) {
  QHeaderView* h = view->table()->horizontalHeader();
  // Middle of the section: one starting at 200 and 80 wide is clicked at 240.
  const int x = h->sectionViewportPosition(column) + h->sectionSize(column) / 2;
  QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2));
  pump();
}

void UiFixture::key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers mods) {
  QTest::keyClick(w, k, mods);
  pump();
}

void UiFixture::grab(QWidget* widget, const QString& name) {
  const QByteArray dir = qgetenv("ZELTO_SCREENSHOTS");
  if (dir.isEmpty()) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  widget->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + ".png");
}

// `at` counts pixels of the grabbed image, which equal widget coordinates only at a device pixel
// ratio of 1.
QColor UiFixture::pixel(QWidget* widget, QPoint at) {
  return widget->grab().toImage().pixelColor(at);
}

}  // namespace zelto::test
