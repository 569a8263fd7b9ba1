/*
 * Runs the assembled program inside the test process and drives it with synthetic Qt events sent
 * to its real widgets. SetUp() points the environment at scratch folders, start() reads it and
 * builds instance, program and watchdog in that order, and stop() ends them in reverse. Test code
 * and windows share the main thread, so the windows move on only while something turns the event
 * loop, mostly waitFor(). Hangs gathered by stop() become failures in TearDown().
 */
#include "Journey.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <future>
#include <utility>

#include "components/Stepper.hpp"
#include "engine/Checksum.hpp"
#include "manager/StateFile.hpp"
#include "services/AppDelegate.hpp"
#include "shell/Windows.hpp"

namespace zelto::test {

namespace {

// The journeys point TMPDIR into their own folders; the next journey's folder is made where the
// program's was.
const std::optional<std::string> programTmpdir =
    std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;

std::unique_ptr<ScratchDir> webFolder;
std::unique_ptr<LocalWeb> webServer;

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by a macro, Clang through __has_feature, nested because other
// compilers cannot parse that call. bound() multiplies by the result: 120 s becomes 360 s.
constexpr int slowdown = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int slowdown = 3;
#else
constexpr int slowdown = 1;
#endif
#else
constexpr int slowdown = 1;
#endif

}  // namespace

void Journey::SetUpTestSuite() {
  webFolder = std::make_unique<ScratchDir>();
  webServer = std::make_unique<LocalWeb>(webFolder->path());
}

void Journey::TearDownTestSuite() {
  // The server ends before the folder it serves from goes.
  webServer.reset();
  webFolder.reset();
}

LocalWeb& Journey::web() {
  return *webServer;
}

std::chrono::seconds Journey::bound(std::chrono::seconds normal) {
  return normal * slowdown;
}

// Must run before start(), which takes its paths from these variables. Mode 0700 on the run folder
// is what the XDG rules demand of a runtime directory.
void Journey::SetUp() {
  for (const char* d : {"home/Downloads", "data", "config", "run", "tmp"}) {
    fs::create_directories(scratch / d);
  }
  ::chmod((scratch / "run").c_str(), 0700);
  // The program reads its folders from the environment, as it does on a desktop; a second
  // launch inherits them.
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
  ::setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  ::setenv("ZELTO_TORRENT_HELPER",
           (fs::path(ZELTO_BUILD_DIR) / "torrent-helper" / "zelto-torrent").c_str(), 1);
  ::setenv("ZELTO_TORRENT_LOOPBACK", "1", 1);
}

void Journey::TearDown() {
  if (isRunning()) stop();
  for (const auto& h : hangs_) ADD_FAILURE() << h;
  QApplication::clipboard()->clear();
  if (programTmpdir) {
    ::setenv("TMPDIR", programTmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// --- The program -------------------------------------------------------------------------------

void Journey::start(const std::vector<std::string>& links) {
  ASSERT_FALSE(isRunning());
  Paths paths = Paths::fromEnvironment();
  auto folder = instanceFolder(paths);
  ASSERT_TRUE(folder.has_value());
  // Built before app_, which is given a reference to it, and therefore released after it in
  // stop().
  instance_ = std::make_unique<SingleInstance>(*folder);
  auto claim = instance_->claim({links, ""});
  ASSERT_TRUE(claim.primary) << claim.message;
  app_ = std::make_unique<AssembledApp>(paths, *instance_, links);
  // Started only now, so that the time spent assembling the program is not measured as a hang.
  watchdog_ = std::make_unique<HangWatchdog>();
  ASSERT_TRUE(waitFor("the main window is shown", [&] { return ui().mainWindow().isVisible(); }));
  // Without a window manager nothing activates a window but the program itself.
  ASSERT_TRUE(waitFor("the main window is active",
                      [&] { return QApplication::activeWindow() == &ui().mainWindow(); }));
}

void Journey::stop() {
  if (watchdog_) {
    // The probe waiting behind a hang runs now, so that the report gives the hang's length.
    QCoreApplication::processEvents();
    // Stopped before its list is copied, so that the list is complete, and before app_ goes, so
    // that the teardown is not watched.
    watchdog_->stop();
    for (auto& h : watchdog_->hangs()) hangs_.push_back(h);
    watchdog_.reset();
  }
  app_.reset();
  instance_.reset();
}

std::optional<int> Journey::runUntilQuit(const std::function<void()>& action,
                                         std::chrono::seconds limit) {
  bool timedOut = false;
  // Queued rather than called: the zero timer fires once exec() turns the loop, so an action that
  // quits finds a running loop to end.
  QTimer::singleShot(0, &ui(), action);
  QTimer guard;
  guard.setSingleShot(true);
  // Exit code 1 could also come from the program itself; timedOut tells the two apart.
  QObject::connect(&guard, &QTimer::timeout, [&] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  guard.start(bound(limit));
  step("quitting");
  const int code = app_->exec();
  // stop() turns the loop once more, and a guard still running could fire there and report a
  // timeout after a timely end.
  guard.stop();
  stop();
  if (timedOut) {
    ADD_FAILURE() << "the program did not end within " << bound(limit).count() << " s";
    return std::nullopt;
  }
  return code;
}

// --- Time -------------------------------------------------------------------------------------

void Journey::step(const std::string& what) {
  if (watchdog_) watchdog_->setStep(what);
}

bool Journey::waitFor(const std::string& what, const std::function<bool()>& done,
                      std::chrono::seconds limit) {
  step("waiting until " + what);
  QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::milliseconds>(bound(limit)));
  // done() is asked before the limits, so a condition met in the last turn wins over an expired
  // deadline or a hang. It runs on the main thread between turns; a predicate that blocks would
  // itself count as a hang.
  while (!done()) {
    if (watchdog_ && watchdog_->hung()) {
      ADD_FAILURE() << "stopped waiting until " << what << ": the main thread hung";
      return false;
    }
    if (deadline.hasExpired()) {
      ADD_FAILURE() << "not within " << bound(limit).count() << " s: " << what;
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// --- A person's hands --------------------------------------------------------------------------

void Journey::pressKey(Qt::Key key, Qt::KeyboardModifiers mods) {
  // With no window active, the person clicks the main window first.
  if (!QApplication::activeWindow()) focusWindowOf(&ui().mainWindow());
  QWidget* target = QApplication::focusWidget();
  if (!target) target = QApplication::activeWindow();
  QTest::keyClick(target, key, mods);
}

void Journey::focusWindowOf(QWidget* widget) {
  QWidget* window = widget->window();
  if (QApplication::activeWindow() == window) return;
  // Activation is a request to the X server and takes effect only after its events are handled,
  // hence the wait. Any widget inside the window will do, as window() finds its top level.
  window->activateWindow();
  EXPECT_TRUE(waitFor("the clicked window is active",
                      [&] { return QApplication::activeWindow() == window; }));
}

void Journey::click(QWidget* widget) {
  ASSERT_NE(widget, nullptr);
  focusWindowOf(widget);
  // QTest hands the click straight to the widget, even one that a person could not see or use, so
  // both are checked first.
  ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
  ASSERT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

void Journey::clickToolbar(Command command) {
  QWidget* button = view().toolbar()->widgetForAction(ui().commands().action(command));
  click(button);
}

void Journey::clickButton(QMessageBox* box, const QString& text) {
  ASSERT_NE(box, nullptr);
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return click(b);
  }
  FAIL() << "no button \"" << text.toStdString() << "\" on \"" << box->text().toStdString() << "\"";
}

void Journey::clickRow(int row, Qt::KeyboardModifiers mods) {
  DownloadTable& t = table();
  focusWindowOf(&t);
  // Scrolling comes before visualRect(), whose result is in viewport coordinates and moves with
  // the scroll position. The click goes to the viewport, where an item view receives its mouse
  // events, at the centre of the row's first column.
  t.scrollTo(t.model()->index(row, 0));
  const QRect r = t.visualRect(t.model()->index(row, 0));
  QTest::mouseClick(t.viewport(), Qt::LeftButton, mods, r.center());
}

QMenu* Journey::openContextMenu(int row) {
  DownloadTable& t = table();
  focusWindowOf(&t);
  t.scrollTo(t.model()->index(row, 0));
  const QPoint at = t.visualRect(t.model()->index(row, 0)).center();
  QTest::mousePress(t.viewport(), Qt::RightButton, {}, at);
  // QTest's press brings no context menu event with it, so one is sent by hand between press and
  // release, the order X11 gives. sendEvent() returns only after the handler, so a menu run with
  // exec() would block here.
  QContextMenuEvent e(QContextMenuEvent::Mouse, at, t.viewport()->mapToGlobal(at));
  QApplication::sendEvent(t.viewport(), &e);
  QTest::mouseRelease(t.viewport(), Qt::RightButton, {}, at);
  QMenu* menu = nullptr;
  if (!waitFor("the menu opens", [&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
      })) {
    return nullptr;
  }
  return menu;
}

void Journey::chooseEntry(QMenu* menu, const QString& text) {
  ASSERT_NE(menu, nullptr);
  for (QAction* a : menu->actions()) {
    if (a->text() != text) continue;
    ASSERT_TRUE(a->isEnabled()) << text.toStdString();
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
    return;
  }
  FAIL() << "no entry \"" << text.toStdString() << "\"";
}

void Journey::paste(QWidget* editor, const QString& text) {
  QApplication::clipboard()->setText(text);
  editor->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
}

void Journey::stepDownKeepingButtons(Stepper* stepper, int64_t to) {
  ASSERT_NE(stepper, nullptr);
  step("the stepper down to " + std::to_string(to));
  // Where the pointer finds a button on the screen, as a pair that reads well in a failure.
  auto at = [](QWidget* button) {
    const QPoint p = button->mapToGlobal(QPoint());
    return std::pair{p.x(), p.y()};
  };
  // Each pass must lower the value by exactly one, which the ASSERT below enforces, so the loop
  // ends; a value already at or under the target gets no click.
  while (stepper->value() > to) {
    // True where the caption gets shorter: 10 to 9 is two characters against one, while 12 to 11
    // stays at two and its positions are not compared.
    const bool losesDigit =
        QString::number(stepper->value()).size() > QString::number(stepper->value() - 1).size();
    const auto down = at(stepper->downButton());
    const auto up = at(stepper->upButton());
    const int64_t before = stepper->value();
    click(stepper->downButton());
    ASSERT_EQ(stepper->value(), before - 1);
    // The layout follows the shorter caption in a posted event, before the person's next click;
    // compared before it, the buttons always look put.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!losesDigit) continue;
    EXPECT_EQ(at(stepper->downButton()), down)
        << "the buttons moved as " << before << " became " << before - 1;
    EXPECT_EQ(at(stepper->upButton()), up);
  }
}

QMessageBox* Journey::messageBoxSaying(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && box->isVisible() && box->text() == text) return box;
  }
  return nullptr;
}

// --- What a person sees -----------------------------------------------------------------------

int Journey::rowCount() const {
  return table().model()->rowCount();
}

QString Journey::cell(int row, int column) const {
  return cell(row, column, Qt::DisplayRole);
}

QString Journey::cell(int row, int column, int role) const {
  return table().model()->index(row, column).data(role).toString();
}

int Journey::rowNamed(const QString& name) const {
  for (int r = 0; r < rowCount(); ++r) {
    if (cell(r, DownloadListModel::name) == name) return r;
  }
  return -1;
}

QString Journey::statusOf(const QString& name) const {
  const int r = rowNamed(name);
  return r < 0 ? QString() : cell(r, DownloadListModel::status);
}

int Journey::selectedRowCount() const {
  return static_cast<int>(table().selectionModel()->selectedRows().size());
}

LinkGrabberView* Journey::sheet() const {
  return qobject_cast<LinkGrabberView*>(view().sheet());
}

// --- A second launch ---------------------------------------------------------------------------

std::unique_ptr<QProcess> Journey::startSecondLaunch(const QStringList& args) {
  auto p = std::make_unique<QProcess>();
  // Taken from the live environment, so the launch gets the folders set in SetUp() and derives the
  // same instance folder from them.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p->setProcessEnvironment(env);
  p->setProcessChannelMode(QProcess::MergedChannels);
  p->start(QString::fromStdString((fs::path(ZELTO_BUILD_DIR) / "bin" / "zelto").string()), args);
  return p;
}

Journey::Launch Journey::finish(QProcess& launch) {
  Launch out;
  // waitFor() is used rather than waitForFinished(), which would block the loop of the running
  // program while the launch may be talking to it.
  if (!waitFor(
          "the second launch exits", [&] { return launch.state() == QProcess::NotRunning; }, 60s)) {
    launch.kill();
    launch.waitForFinished();
    return out;
  }
  out.output = QString::fromUtf8(launch.readAll());
  // A crash or a timeout leaves -1, so neither passes for a normal exit.
  if (launch.exitStatus() == QProcess::NormalExit) out.exitCode = launch.exitCode();
  return out;
}

Journey::Launch Journey::secondLaunch(const QStringList& args) {
  auto p = startSecondLaunch(args);
  return finish(*p);
}

// --- Files --------------------------------------------------------------------------------------

nlohmann::json Journey::savedState() {
  if (isRunning()) {
    EXPECT_TRUE(manager().flush());
  }
  std::ifstream in(stateFile());
  // With exceptions off, a missing or broken file gives a discarded value, which the caller can
  // test with is_discarded().
  return nlohmann::json::parse(in, nullptr, false);
}

void Journey::writeState(const ManagerState& state) {
  auto error = StateFile::write(stateFile(), state);
  ASSERT_FALSE(error.has_value()) << *error;
}

std::string Journey::sha256(const fs::path& file) {
  // std::launch::async is needed: a deferred task would never become ready in the wait below. The
  // path is captured by copy, so the worker has its own.
  auto result = std::async(std::launch::async, [file] {
    try {
      return Checksum::sha256(file);
    } catch (...) {
      // An exception would otherwise be rethrown by get(). This word can never equal a hexadecimal
      // digest, so a comparison with one simply fails.
      return std::string("unreadable");
    }
  });
  if (!waitFor("the checksum of " + file.filename().string(),
               [&] { return result.wait_for(0s) == std::future_status::ready; })) {
    result.wait();
  }
  return result.get();
}

}  // namespace zelto::test
