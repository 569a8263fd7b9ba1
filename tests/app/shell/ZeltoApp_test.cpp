/*
 * Drives the app's windows, menus, shortcuts, tray and quitting through real Qt widgets and checks
 * that they follow the model and the stored settings. A model change reaches the widgets in two
 * stages, first the model's own loop and then Qt's events, so most tests call settle() between
 * changing the model and reading a widget. The quit tests add a delegate and run the real
 * QApplication loop, with one step posted to start the quit and a second to see whether the loop
 * survived it. The confirmation box is tested alone at the end.
 */
#include "shell/ZeltoApp.hpp"

#include <gtest/gtest.h>

#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "AppFixture.hpp"
#include "QtWait.hpp"
#include "services/AppSettings.hpp"
#include "shell/QuitConfirmation.hpp"
#include "views/MenuBarContent.hpp"

namespace zelto {
namespace {

class ZeltoAppTest : public test::AppFixture {
 protected:
  // ZeltoApp is built on *model, so the model has to exist first.
  void SetUp() override {
    makeModel();
    ui = std::make_unique<ZeltoApp>(*model, defaults);
  }
  void TearDown() override {
    // The interface goes first because it was built on the model and the settings, which belong to
    // the base fixture.
    ui.reset();
    AppFixture::TearDown();
  }

  QAction* action(Command c) { return ui->commands().action(c); }
  // Each call uses a new address, 1.bin, 2.bin and so on, so items don't clash as duplicates. The
  // loop runs before setStatus() so that work queued by the adding is done before the wanted
  // status is put in place.
  DownloadManager::ItemPtr itemWith(DownloadStatus status) {
    auto item = addItem("https://h.test/" + std::to_string(++n) + ".bin", false);
    loop.runPending();
    item->setStatus(status);
    return item;
  }
  // The order matters: the model's pending work can post Qt events, which the second call then
  // delivers.
  void settle() {
    loop.runPending();
    test::drainEvents();
  }
  // Shown and active, so that its shortcuts apply.
  void activate() {
    ui->mainWindow().show();
    ui->mainWindow().activateWindow();
    // A fatal failure here returns only from activate(), not from the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&ui->mainWindow()));
  }

  std::unique_ptr<ZeltoApp> ui;
  int n = 0;
};

// [title, shortcut] per entry, "-" for a separator.
std::vector<std::pair<QString, QString>> entries(QMenu* menu) {
  std::vector<std::pair<QString, QString>> out;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      out.emplace_back("-", "");
    } else {
      // An action may have several shortcuts. They are joined with a blank, so Remove reads "Del
      // Backspace", and PortableText keeps the names the same whatever the platform or language.
      QStringList keys;
      for (const auto& k : a->shortcuts()) keys << k.toString(QKeySequence::PortableText);
      out.emplace_back(a->text(), keys.join(" "));
    }
  }
  return out;
}

TEST_F(ZeltoAppTest, MenusHaveTheirTitlesAndLinuxKeys) {
  auto& window = ui->mainWindow();
  EXPECT_EQ(window.objectName(), "main");
  EXPECT_EQ(window.windowTitle(), "Zelto");
  EXPECT_EQ(window.size(), QSize(1100, 680));
  EXPECT_EQ(window.centralWidget()->minimumSize(), QSize(820, 480));

  QList<QMenu*> menus;
  // The menu bar lists actions, and each one leads to its menu through menu().
  for (QAction* a : window.menuBar()->actions()) menus << a->menu();
  ASSERT_EQ(menus.size(), 3);
  EXPECT_EQ(menus[0]->title(), "File");
  EXPECT_EQ(menus[1]->title(), "View");
  EXPECT_EQ(menus[2]->title(), "Downloads");
  using E = std::vector<std::pair<QString, QString>>;
  EXPECT_EQ(entries(menus[0]), (E{{"Add Links...", "Ctrl+N"},
                                  {"Open Torrent File...", "Ctrl+O"},
                                  {"-", ""},
                                  {"Settings...", "Ctrl+,"},
                                  {"-", ""},
                                  {"Quit", "Ctrl+Q"}}));
  // The toggles name what a click would do, not the present state: at the start the sidebar is
  // shown and the inspector hidden.
  EXPECT_EQ(entries(menus[1]), (E{{"Hide Sidebar", ""}, {"Show Inspector", "Ctrl+I"}}));
  EXPECT_EQ(entries(menus[2]), (E{{"Pause All", "Ctrl+Alt+P"},
                                  {"Resume All", "Ctrl+Alt+R"},
                                  {"Clear Completed", ""},
                                  {"-", ""},
                                  {"Reveal in File Manager", "Ctrl+R"},
                                  {"Remove...", "Del Backspace"}}));
  // Tooltip texts take their key from the command, so they agree with the menu entries above.
  EXPECT_EQ(withShortcut("Add Links", Command::addLinks), "Add Links (Ctrl+N)");
  EXPECT_EQ(withShortcut("Pause All", Command::pauseAll), "Pause All (Ctrl+Alt+P)");
}

TEST_F(ZeltoAppTest, EnabledStatesFollowTheModel) {
  // Fixes which digit stands for which command. In "1101000111" the third digit, Pause All, is off
  // and the fourth, Resume All, is on, as fits a single paused download.
  const std::vector<Command> order = {
      Command::addLinks,       Command::openTorrentFile, Command::pauseAll, Command::resumeAll,
      Command::clearCompleted, Command::reveal,          Command::remove,   Command::settings,
      Command::quit,           Command::toggleInspector};
  auto states = [&] {
    std::string s;
    for (Command c : order) s += action(c)->isEnabled() ? '1' : '0';
    return s;
  };
  settle();
  //                   add open pause resume clear reveal remove settings quit inspector
  EXPECT_EQ(states(), "1100000111") << "no downloads";
  auto paused = itemWith(DownloadStatus::paused);
  settle();
  EXPECT_EQ(states(), "1101000111") << "one paused";
  paused->setStatus(DownloadStatus::queued);
  settle();
  EXPECT_EQ(states(), "1111000111") << "a queued download counts for both";
  paused->setStatus(DownloadStatus::completed);
  settle();
  EXPECT_EQ(states(), "1100100111") << "one completed";
  model->setSelection({paused->id()});
  settle();
  EXPECT_EQ(states(), "1100111111") << "a selection";
  // The item is still completed and selected, yet Clear Completed and Remove go off: quitting
  // overrides what the downloads alone would allow. Settings, Quit and the inspector entry stay
  // on.
  model->setTerminating(true);
  settle();
  EXPECT_EQ(states(), "0000010111") << "quitting: only Reveal of the Downloads menu";
  EXPECT_FALSE(ui->mainWindow().centralWidget()->isEnabled());
  model->setTerminating(false);
  settle();
  EXPECT_TRUE(ui->mainWindow().centralWidget()->isEnabled());
}

TEST_F(ZeltoAppTest, ADisabledOrStaleEntryDoesNothing) {
  auto queued = itemWith(DownloadStatus::queued);
  model->setTerminating(true);
  settle();
  // The window must be active, or the key would reach no shortcut at all and the check below would
  // pass for the wrong reason.
  activate();
  ASSERT_FALSE(action(Command::pauseAll)->isEnabled());
  QTest::keyClick(&ui->mainWindow(), Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
  settle();
  EXPECT_EQ(queued->status(), DownloadStatus::queued);

  // Quitting begins and a key arrives before the next flush: the entry still looks enabled.
  model->setTerminating(false);
  settle();
  // trigger() does nothing on a disabled action, so the entry has to be enabled for the calls
  // below to reach the command at all.
  ASSERT_TRUE(action(Command::pauseAll)->isEnabled());
  // No settle() follows, on purpose: the entries keep their old state, and only a look at the
  // model when the command runs can stop it.
  model->setTerminating(true);
  action(Command::pauseAll)->trigger();
  action(Command::addLinks)->trigger();
  loop.runPending();
  EXPECT_EQ(queued->status(), DownloadStatus::queued);
  EXPECT_FALSE(model->grabber());
}

TEST_F(ZeltoAppTest, DeleteAndBackspaceAskToRemoveTheSelection) {
  auto a = itemWith(DownloadStatus::paused);
  auto b = itemWith(DownloadStatus::paused);
  model->setSelection({a->id(), b->id()});
  settle();
  activate();
  // Counts how often the action fires per key press. Qt does not trigger an action whose shortcut
  // is ambiguous, so a second owner of the key would show up as 0.
  QSignalSpy triggered(action(Command::remove), &QAction::triggered);
  for (Qt::Key key : {Qt::Key_Delete, Qt::Key_Backspace}) {
    // Cleared in each round so that the request made by Delete cannot pass for the one Backspace
    // should make.
    model->setRemoval(std::nullopt);
    triggered.clear();
    QTest::keyClick(&ui->mainWindow(), key);
    loop.runPending();
    EXPECT_EQ(triggered.count(), 1) << key;
    ASSERT_TRUE(model->removal()) << key;
    // Both selected items go into one request, and a set makes their order irrelevant.
    EXPECT_EQ(model->removal()->ids, (std::set<Uuid>{a->id(), b->id()}));
    EXPECT_FALSE(model->removal()->deleteFiles);
  }
}

TEST_F(ZeltoAppTest, AddLinksWithTheWindowClosedOpensItThenTheSheet) {
  ASSERT_FALSE(ui->mainWindow().isVisible());
  action(Command::addLinks)->trigger();
  loop.runPending();
  EXPECT_TRUE(ui->mainWindow().isVisible());
  EXPECT_TRUE(model->grabber());
  action(Command::settings)->trigger();
  // Checked without running the loop, so the window has to open within trigger() itself, even
  // while the sheet for adding links is up.
  EXPECT_TRUE(ui->settingsWindow().isVisible());
  EXPECT_EQ(ui->settingsWindow().windowTitle(), "Settings");
}

TEST_F(ZeltoAppTest, TheSettingsWindowClosesWithCtrlWAndEscape) {
  for (auto [key, mods] :
       {std::pair{Qt::Key_W, Qt::ControlModifier}, std::pair{Qt::Key_Escape, Qt::NoModifier}}) {
    SCOPED_TRACE(QKeySequence(key | mods).toString().toStdString());
    // Each round opens the window again through the command, which also shows that closing it by
    // key does not keep it from coming back.
    action(Command::settings)->trigger();
    SettingsWindow& w = ui->settingsWindow();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, key, mods);
    // No events are drained first: the window must be hidden by the time keyClick() returns.
    EXPECT_FALSE(w.isVisible());
  }
}

TEST_F(ZeltoAppTest, CtrlIFlipsTheInspectorEntry) {
  activate();
  EXPECT_EQ(action(Command::toggleInspector)->text(), "Show Inspector");
  QTest::keyClick(&ui->mainWindow(), Qt::Key_I, Qt::ControlModifier);
  // The flip is kept in the settings, and the entry's text follows the stored value.
  EXPECT_TRUE(defaults.boolValue(AppSettings::showInspector));
  EXPECT_EQ(action(Command::toggleInspector)->text(), "Hide Inspector");
  // Written directly to the settings with no settle() after it, so the entry has to react to the
  // change itself and not only to its own click.
  defaults.setBool(AppSettings::showInspector, false);  // the toolbar's button
  EXPECT_EQ(action(Command::toggleInspector)->text(), "Show Inspector");

  QSignalSpy sidebar(&ui->mainWindow(), &MainWindow::sidebarVisibilityRequested);
  action(Command::toggleSidebar)->trigger();
  EXPECT_EQ(action(Command::toggleSidebar)->text(), "Show Sidebar");
  ASSERT_EQ(sidebar.count(), 1);
  // The signal carries the wanted visibility, so false asks for the sidebar to be hidden while the
  // entry already offers to show it.
  EXPECT_FALSE(sidebar.at(0).at(0).toBool());
}

TEST_F(ZeltoAppTest, TheTrayShowsNothingOffscreenAndItsMenuFollowsTheModel) {
  EXPECT_FALSE(ui->tray().isShown());
  EXPECT_FALSE(ui->trayIconShown());
  EXPECT_EQ(TrayController::tooltip(0, 0), "Zelto");
  EXPECT_EQ(TrayController::tooltip(1, 512), "Zelto, 512.00 B/s");

  // Puts the whole menu into one string, with "-" for a separator and " (off)" after a disabled
  // entry, so one comparison covers order, text and state.
  auto texts = [&] {
    QStringList out;
    for (QAction* a : ui->tray().menu()->actions()) {
      out << (a->isSeparator() ? "-" : a->text() + (a->isEnabled() ? "" : " (off)"));
    }
    return out.join(", ");
  };
  settle();
  EXPECT_EQ(texts(), "Open Zelto, Resume All (off), -, Quit");
  auto item = itemWith(DownloadStatus::paused);
  settle();
  EXPECT_EQ(texts(), "Open Zelto, Resume All, -, Quit");
  item->setStatus(DownloadStatus::downloading);
  settle();
  EXPECT_EQ(texts(), "Open Zelto, Pause All, -, Quit");
  // Only the start is compared, since the speed that follows is not set by this test.
  EXPECT_EQ(ui->tray().currentTooltip().left(7), "Zelto, ");
  model->setTerminating(true);
  settle();
  // Here Quit goes off too, unlike the main menu's Quit, which stays enabled during termination.
  // The second entry keeps its label and is only disabled.
  EXPECT_EQ(texts(), "Open Zelto (off), Pause All (off), -, Quit (off)");
  EXPECT_FALSE(ui->tray().panel()->isEnabled());
}

TEST_F(ZeltoAppTest, TheTrayPanelIsAToolWindowThatAClickToggles) {
  QWidget* panel = ui->tray().panel();
  // Compared as a whole because Qt::Tool shares bits with Qt::Popup, and a masked test could not
  // tell them apart. The two hints below are single bits and can be masked.
  EXPECT_EQ(panel->windowType(), Qt::Tool) << "never a popup, which fails on Wayland";
  EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
  ui->tray().togglePanel();
  EXPECT_TRUE(panel->isVisible());
  ui->tray().togglePanel();
  EXPECT_FALSE(panel->isVisible());
}

// The real main view inside the window: shown at 1100×680, and its panes and toolbar let the
// window shrink to the 820×480 minimum, with the inspector shown or hidden.
TEST_F(ZeltoAppTest, TheWindowOpensAt1100x680AndShrinksTo820x480) {
  auto& window = ui->mainWindow();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.size(), QSize(1100, 680));
  for (bool inspector : {false, true}) {
    SCOPED_TRACE(inspector);
    defaults.setBool(AppSettings::showInspector, inspector);
    settle();
    QWidget* content = window.centralWidget();
    EXPECT_EQ(content->minimumSize(), QSize(820, 480));
    // An explicit minimum size takes precedence over the hint, so a layout that needs more room
    // would be squeezed unnoticed. The hint is therefore checked by itself.
    EXPECT_LE(content->minimumSizeHint().width(), 820);
    EXPECT_LE(content->minimumSizeHint().height(), 480);
    // The menu bar takes its height from the window, so it is added on top for the content to come
    // out at exactly 480.
    window.resize(820, 480 + window.menuBar()->sizeHint().height());
    settle();
    EXPECT_EQ(content->size(), QSize(820, 480));
    // Back to the full size, so that the second round also shrinks the window instead of starting
    // at the minimum.
    window.resize(1100, 680);
    settle();
  }
}

TEST_F(ZeltoAppTest, TheTrayPanelHoldsTheContentAndTheMenuFollowsItsRule) {
  auto* content = ui->tray().panel()->findChild<MenuBarContent*>();
  ASSERT_TRUE(content);
  ui->tray().togglePanel();
  ASSERT_TRUE(ui->tray().panel()->isVisible());
  // The panel's button and the fallback menu's entry, as "text" or "text (off)".
  auto panelControl = [&] {
    // The pause and resume buttons take turns. isVisibleTo() asks whether the button would show
    // along with its content, whatever the state of the windows above it.
    QToolButton* b = content->pauseButton()->isVisibleTo(content) ? content->pauseButton()
                                                                  : content->resumeButton();
    return b->text() + (b->isEnabled() ? "" : " (off)");
  };
  auto menuControl = [&] {
    // Entry 1 is the one that switches between Pause All and Resume All; entry 0 opens the window.
    QAction* a = ui->tray().menu()->actions().at(1);
    return a->text() + (a->isEnabled() ? "" : " (off)");
  };
  struct Case {
    DownloadStatus status;
    const char* control;
  };
  // The rule in full: a queued or downloading item gives Pause All, anything else Resume All, and
  // that is disabled when the only download is completed, as nothing is left to resume.
  const std::vector<Case> cases = {
      {DownloadStatus::completed, "Resume All (off)"}, {DownloadStatus::failed, "Resume All"},
      {DownloadStatus::paused, "Resume All"},          {DownloadStatus::queued, "Pause All"},
      {DownloadStatus::downloading, "Pause All"},
  };
  auto item = itemWith(DownloadStatus::completed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    item->setStatus(c.status);
    settle();
    // Brings the scene's pending updates through at once, so that the panel is as current as the
    // menu when the two are compared.
    ui->scene().pulse().flushNow();
    EXPECT_EQ(panelControl(), c.control);
    EXPECT_EQ(menuControl(), c.control);
  }
  ui->tray().togglePanel();
  EXPECT_FALSE(ui->tray().panel()->isVisible());
}

// The process's own loop, with the model's delegate deciding.
class ZeltoAppQuitTest : public ZeltoAppTest {
 protected:
  void SetUp() override {
    ZeltoAppTest::SetUp();
    // The delegate needs the finished interface, and the interface then gets a pointer back to the
    // delegate, so the two are linked in steps.
    delegate = std::make_unique<AppDelegate>(defaults, alert, *ui);
    delegate->setModel(model.get());
    ui->setDelegate(delegate.get());
  }
  void TearDown() override {
    // Takes the interface's pointer away before the delegate is destroyed, and only then lets the
    // base class destroy the interface.
    ui->setDelegate(nullptr);
    delegate.reset();
    ZeltoAppTest::TearDown();
  }
  // Runs fn, then, in a later turn, `after`; returns exec()'s code.
  int exec(std::function<void()> fn, std::function<void()> after) {
    // Both calls are queued before the loop starts. Qt delivers events posted to one receiver in
    // order, so the second always comes after the first.
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
    QMetaObject::invokeMethod(qApp, std::move(after), Qt::QueuedConnection);
    return QApplication::exec();
  }

  QuitConfirmation alert;
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(ZeltoAppQuitTest, WithoutATrayClosingTheWindowQuits) {
  ASSERT_FALSE(ui->trayIconShown());
  // The setting is on although no tray icon is shown, so the setting alone must not keep the app
  // running without a window.
  ASSERT_TRUE(defaults.boolValue(AppSettings::showMenuBar));
  bool stillRunning = false;
  int code = exec(
      [&] {
        ui->mainWindow().show();
        ui->mainWindow().close();
      },
      [&] {
        // A loop asked to exit may still deliver events already queued, so this step can run after
        // a proper quit. Only if the protocol has not ended does it stop the loop itself, with a
        // code that cannot be mistaken for success.
        if (delegate->state() == AppDelegate::State::ended) return;
        stillRunning = true;
        QCoreApplication::exit(7);
      });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(stillRunning);
  EXPECT_EQ(delegate->state(), AppDelegate::State::ended);
}

TEST_F(ZeltoAppQuitTest, QtsOwnQuitEntersTheProtocolInsteadOfEndingTheLoop) {
  // With a download under way the protocol stops at quitting, whereas the test above, without
  // downloads, reaches ended.
  itemWith(DownloadStatus::downloading);
  bool stillRunning = false;
  int code = exec([] { QCoreApplication::quit(); },
                  [&] {
                    // The exit code would be 0 either way, so this flag is what proves that the
                    // loop outlived quit().
                    stillRunning = true;
                    QCoreApplication::exit(0);
                  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(stillRunning) << "quit() ended the loop around the protocol";
  EXPECT_EQ(delegate->state(), AppDelegate::State::quitting);
  EXPECT_TRUE(model->isTerminating());
  EXPECT_EQ(alert.box(), nullptr) << "no confirmation for Qt's own quit";
}

TEST(QuitConfirmation, IsApplicationModalAndAnsweredLater) {
  QuitConfirmation alert;
  std::vector<bool> answers;
  alert.confirmQuit(2, [&](bool quit) { answers.push_back(quit); });
  // Returned without an answer: no nested loop ran.
  EXPECT_TRUE(answers.empty());
  QMessageBox* box = alert.box();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(box->text(), "Quit Zelto?");
  EXPECT_EQ(box->informativeText(),
            "2 downloads are in progress. They will resume next time you open Zelto.");
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->defaultButton()->text(), "Quit");
  EXPECT_EQ(box->escapeButton()->text(), "Cancel");

  // Asked again while the first box is still open. The new box takes over and the first question
  // is dropped: the click below adds one answer, not two.
  alert.confirmQuit(1, [&](bool quit) { answers.push_back(quit); });
  box = alert.box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->informativeText(),
            "1 download is in progress. It will resume next time you open Zelto.");

  static_cast<QPushButton*>(box->escapeButton())->click();
  test::drainEvents();
  EXPECT_EQ(answers, std::vector<bool>{false});

  alert.confirmQuit(1, [&](bool quit) { answers.push_back(quit); });
  alert.box()->defaultButton()->click();
  test::drainEvents();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));

  alert.confirmQuit(1, [&](bool quit) { answers.push_back(quit); });
  // A QPointer turns null when its object is deleted, so the last check proves that the box is
  // really gone and not just hidden.
  QPointer<QMessageBox> closing = alert.box();
  alert.closeConfirmation();
  test::drainEvents();
  EXPECT_EQ(answers.size(), 2u) << "closed without an answer";
  EXPECT_TRUE(closing.isNull());
}

}  // namespace
}  // namespace zelto
