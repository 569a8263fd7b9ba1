// The settings window on the real manager and model: what a fresh install shows, steps that
// reach the scheduler and the state file, the upload field's commits, the switches' keys, the
// folder dialog, stored values shown but never rewritten, and quitting.
#include "views/SettingsView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QToolButton>

#include "UiDialogFixture.hpp"
#include "components/ElidedLabel.hpp"
#include "components/Stepper.hpp"
#include "manager/ManagerState.hpp"
#include "manager/StateFile.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"

// GoogleTest finds PrintTo through the namespace of its argument. QString is in the global one, so
// this function stands outside zelto::test; a failed comparison then prints the text in quotes.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace zelto::test {
namespace {

// The two links differ in the first digit of the hash, so they count as two torrents and can be in
// the list together.
const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=A";
const std::string magnet2 = "magnet:?xt=urn:btih:1123456789abcdef0123456789abcdef01234567&dn=B";

// A setting is changed through its control, on the manager or in the defaults, and the tests then
// check that the other places agree. Several tests rely on the starting values 3, 16 and 64 that
// AFreshInstall checks.
class SettingsViewTest : public UiDialogFixture {
 protected:
  // The caller owns the view. It refers to the facade and the defaults of the fixture, and as a
  // local of the test body it is gone before TearDown() runs.
  std::unique_ptr<SettingsView> makeView() {
    auto v = std::make_unique<SettingsView>(*facade, defaults, chooseFolder());
    v->show();
    pump();
    return v;
  }

  // Presses a toggle on its box, as a user does (a click past its text does nothing).
  static void toggle(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  }

  // Types into the upload field and commits with Return.
  void enterUpload(SettingsView& v, const QString& text) {
    v.uploadField()->setFocus();
    // With the old text selected, the first key replaces it; otherwise "10" would be added to the
    // "64" already there.
    v.uploadField()->selectAll();
    QTest::keyClicks(v.uploadField(), text);
    QTest::keyClick(v.uploadField(), Qt::Key_Return);
    pump();
  }
};

TEST_F(SettingsViewTest, AFreshInstall) {
  auto v = makeView();
  EXPECT_EQ(v->count(), 2);
  EXPECT_EQ(v->tabText(0), "General");
  EXPECT_EQ(v->tabText(1), "About");
  EXPECT_EQ(v->size(), QSize(520, 440));
  EXPECT_EQ(v->folderLabel()->fullText(), QString::fromStdString(dl().string()));
  EXPECT_TRUE(v->autoStartToggle()->isChecked());
  EXPECT_EQ(v->simultaneousStepper()->captionLabel()->text(), "Simultaneous downloads: 3");
  EXPECT_EQ(v->connectionsStepper()->captionLabel()->text(), "Connections per download: 16");
  // The accessible name leaves the number out, while the caption carries it.
  EXPECT_EQ(v->simultaneousStepper()->accessibleName(), "Simultaneous downloads");
  EXPECT_EQ(v->uploadField()->text(), "64");
  EXPECT_EQ(v->uploadField()->accessibleName(), "Torrent upload limit in KB/s");
  EXPECT_FALSE(v->seedToggle()->isChecked());
  EXPECT_TRUE(v->notifyToggle()->isChecked());
  EXPECT_EQ(v->trayToggle()->text(), "Show in system tray");
  EXPECT_TRUE(v->trayToggle()->isChecked());
  EXPECT_FALSE(v->clipboardToggle()->isChecked());
}

TEST_F(SettingsViewTest, StepperBounds) {
  auto v = makeView();
  struct Case {
    Stepper* stepper;
    int64_t low, high;
  };
  for (auto c : {Case{v->simultaneousStepper(), 1, 10}, Case{v->connectionsStepper(), 1, 64}}) {
    // The loop clicks once more than the high bound, which is more than needed from any start in
    // the range. From 3 to 10 takes seven clicks and the loop makes eleven, so the last four must
    // change nothing.
    for (int64_t i = 0; i <= c.high; ++i) QTest::mouseClick(c.stepper->upButton(), Qt::LeftButton);
    EXPECT_EQ(c.stepper->value(), c.high);
    EXPECT_FALSE(c.stepper->upButton()->isEnabled());
    for (int64_t i = 0; i <= c.high; ++i) {
      QTest::mouseClick(c.stepper->downButton(), Qt::LeftButton);
    }
    EXPECT_EQ(c.stepper->value(), c.low);
    EXPECT_FALSE(c.stepper->downButton()->isEnabled());
  }
  // Both passes end at the low bound, so 1 is the value that has to arrive in the manager and in
  // the saved state.
  pump();
  EXPECT_EQ(manager->maxConcurrentDownloads(), 1);
  EXPECT_EQ(manager->connectionsPerDownload(), 1);
  EXPECT_EQ(state()["connectionsPerDownload"], 1);
}

TEST_F(SettingsViewTest, RaisingTheLimitStartsTheNextAtOnceLoweringStopsNothing) {
  // The limit is set before the downloads are added, so the first starts and the other three wait
  // in the queue.
  manager->setMaxConcurrentDownloads(1);
  for (int i = 0; i < 4; ++i) addItem("https://h.test/" + std::to_string(i) + ".iso");
  const auto& items = manager->items();
  ASSERT_TRUE(items[0]->isActive());
  auto v = makeView();

  QTest::mouseClick(v->simultaneousStepper()->upButton(), Qt::LeftButton);
  // There is no pump() between the click and this check, so the next download has to start within
  // the click itself. The limit went from 1 to 2, which leaves items[2] queued.
  EXPECT_TRUE(items[1]->isActive());
  EXPECT_EQ(items[2]->status(), DownloadStatus::queued);
  EXPECT_EQ(state()["maxConcurrentDownloads"], 2);
  pump();
  EXPECT_EQ(v->simultaneousStepper()->captionLabel()->text(), "Simultaneous downloads: 2");

  QTest::mouseClick(v->simultaneousStepper()->downButton(), Qt::LeftButton);
  pump();
  // Two downloads now run under a limit of 1. A lower limit holds back later starts but does not
  // stop what is running.
  EXPECT_TRUE(items[0]->isActive());
  EXPECT_TRUE(items[1]->isActive());
  EXPECT_EQ(state()["maxConcurrentDownloads"], 1);
}

TEST_F(SettingsViewTest, UploadField) {
  auto v = makeView();
  struct Case {
    QString typed;
    int64_t stored;
    QString shown;
  };
  // The cases run in order on one view. "-5" is raised to 0, "250000" is cut to 100000 and " 80 "
  // loses its spaces; "abc" is no number, so the 80 stored by the case before it comes back.
  const std::vector<Case> cases = {
      {"-5", 0, "0"}, {"250000", 100000, "100000"}, {" 80 ", 80, "80"}, {"abc", 80, "80"},
      {"", 80, "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    enterUpload(*v, c.typed);
    EXPECT_EQ(manager->torrentUploadLimitKB(), c.stored);
    EXPECT_EQ(state()["torrentUploadLimitKB"], c.stored);
    EXPECT_EQ(v->uploadField()->text(), c.shown);
  }

  // Never grouped, whatever the locale.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // German grouping would turn the result into "100.000". The limit was 80 before this entry, so
  // the field really has to write a new number.
  enterUpload(*v, "250000");
  EXPECT_EQ(v->uploadField()->text(), "100000");
  // The default locale belongs to the whole process, so it is set again for the tests that follow.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST_F(SettingsViewTest, AHalfTypedLimitSurvivesARefresh) {
  auto v = makeView();
  // A widget has the focus only while its window is the active one, and the field's protection of
  // half-typed text is tested here with the focus in it.
  QApplication::setActiveWindow(v.get());
  v->uploadField()->setFocus();
  v->uploadField()->selectAll();
  QTest::keyClicks(v->uploadField(), "12");
  ASSERT_TRUE(v->uploadField()->hasFocus());
  // A different setting is changed to cause the refresh. The checked seed switch then proves that
  // the refresh took place while "12" stayed in the field.
  manager->setTorrentSeedAfterComplete(true);
  pump();
  EXPECT_TRUE(v->seedToggle()->isChecked());
  EXPECT_EQ(v->uploadField()->text(), "12");
  // Return was not pressed, so the typed 12 has not been committed.
  EXPECT_EQ(manager->torrentUploadLimitKB(), 64);
}

TEST_F(SettingsViewTest, ANewLimitReachesOnlyTorrentsStartedAfterIt) {
  auto running = addItem(magnet);
  ASSERT_TRUE(running->isActive());
  auto v = makeView();
  enterUpload(*v, "10");
  // A running torrent keeps the 64 it was started with, although the setting is now 10.
  EXPECT_EQ(model->torrentUploadLimit(*running), 64);

  auto next = addItem(magnet2);
  ASSERT_EQ(runners->count(), 2u);
  // Runner 1 belongs to the second torrent, as the first one took runner 0.
  EXPECT_EQ(runners->runner(1)->torrentOptions.uploadLimitKB, 10);
  EXPECT_EQ(model->torrentUploadLimit(*next), 10);

  manager->pause(*running);
  ASSERT_TRUE(waitFor([&] { return running->status() == DownloadStatus::paused; }));
  // Once paused, the torrent no longer holds its old 64 and reports the current setting.
  EXPECT_EQ(model->torrentUploadLimit(*running), 10);
}

TEST_F(SettingsViewTest, SwitchesWriteTheirKeys) {
  auto v = makeView();
  struct Case {
    QCheckBox* box;
    std::string_view key;
  };
  for (auto c : {Case{v->notifyToggle(), AppSettings::notifyOnFinish},
                 Case{v->trayToggle(), AppSettings::showMenuBar},
                 Case{v->clipboardToggle(), AppSettings::watchClipboard}}) {
    SCOPED_TRACE(std::string(c.key));
    // The value is read first, so one check serves switches that start on and the clipboard
    // switch, which starts off.
    bool before = defaults.boolValue(c.key);
    toggle(c.box);
    EXPECT_EQ(defaults.boolValue(c.key), !before);
    QSettings file(QString::fromStdString(defaults.file().string()), QSettings::IniFormat);
    // The key is a string_view, which need not end in a null character, so its length is passed
    // along.
    EXPECT_EQ(file.value(QString::fromUtf8(c.key.data(), c.key.size())).toBool(), !before);
  }
  // A change made elsewhere shows.
  defaults.setBool(AppSettings::watchClipboard, false);
  pump();
  // The loop had turned this switch on, so an unchecked box can only come from the change in the
  // defaults.
  EXPECT_FALSE(v->clipboardToggle()->isChecked());

  // These two switches are kept by the manager and its saved state, not in the defaults like the
  // three above.
  toggle(v->autoStartToggle());
  toggle(v->seedToggle());
  EXPECT_FALSE(manager->autoStart());
  EXPECT_TRUE(manager->torrentSeedAfterComplete());
  EXPECT_EQ(state()["autoStart"], false);
  EXPECT_EQ(state()["torrentSeedAfterComplete"], true);
}

TEST_F(SettingsViewTest, TheFolderDialog) {
  auto v = makeView();
  const std::string before = stateText();
  QTest::mouseClick(v->chooseButton(), Qt::LeftButton);
  EXPECT_EQ(foldersAsked, 1);
  EXPECT_EQ(folderOpenedAt, dlUrl());
  // Cancelled: the dialog never answers.
  pump();
  // The whole text is compared, so a write of any setting would show, not just one of the folder.
  EXPECT_EQ(stateText(), before);
  EXPECT_EQ(v->folderLabel()->fullText(), QString::fromStdString(dl().string()));

  auto chosen = scratch / "elsewhere";
  std::filesystem::create_directories(chosen);
  QTest::mouseClick(v->chooseButton(), Qt::LeftButton);
  answerFolder(chosen);
  pump();
  EXPECT_EQ(v->folderLabel()->fullText(), QString::fromStdString(chosen.string()));
  // The label shows a plain path, while the state holds the same folder as a URL.
  EXPECT_EQ(state()["defaultDirectory"], Url::fromFilePath(chosen).text());
}

TEST_F(SettingsViewTest, AStoredValueOutOfRangeIsShownAndNeverRewritten) {
  // The state is written inside restart(), so the manager starts with 20, a value the stepper
  // itself cannot reach because it stops at 10. A failed ASSERT in here leaves only the lambda,
  // and the test body would go on.
  restart([&] {
    ManagerState s;
    s.maxConcurrentDownloads = 20;
    s.defaultDirectory = dlUrl();
    ASSERT_EQ(StateFile::write(stateFile(), s), std::nullopt);
  });
  const std::string before = stateText();
  auto v = makeView();
  EXPECT_EQ(v->simultaneousStepper()->captionLabel()->text(), "Simultaneous downloads: 20");
  EXPECT_FALSE(v->simultaneousStepper()->upButton()->isEnabled());
  // Another setting's change refreshes every control; the 20 stays as stored.
  EXPECT_EQ(stateText(), before);
  // This change saves the state again, so the 20 has to pass through a save without being cut to
  // 10.
  manager->setAutoStart(false);
  pump();
  EXPECT_EQ(manager->maxConcurrentDownloads(), 20);
  EXPECT_EQ(state()["maxConcurrentDownloads"], 20);
}

TEST_F(SettingsViewTest, DisabledWhileTerminating) {
  auto v = makeView();
  model->setTerminating(true);
  pump();
  EXPECT_FALSE(v->isEnabled());
  // The list names QWidget* as its type because the controls are of different classes.
  for (QWidget* w : std::initializer_list<QWidget*>{
           v->chooseButton(), v->autoStartToggle(), v->simultaneousStepper()->upButton(),
           v->uploadField(), v->seedToggle(), v->notifyToggle(), v->trayToggle()}) {
    // In Qt a child of a disabled widget reports itself as disabled too.
    EXPECT_FALSE(w->isEnabled());
  }
  QTest::mouseClick(v->simultaneousStepper()->upButton(), Qt::LeftButton);
  // The click on the disabled button must leave the limit at its starting value of 3.
  EXPECT_EQ(manager->maxConcurrentDownloads(), 3);
  model->setTerminating(false);
  pump();
  // Terminating can be taken back, and the controls then have to work again.
  EXPECT_TRUE(v->chooseButton()->isEnabled());
}

TEST_F(SettingsViewTest, About) {
  auto v = makeView();
  EXPECT_EQ(v->versionLabel()->text(), "Version 1.0.0");
  EXPECT_EQ(v->iconLabel()->size(), QSize(96, 96));
  EXPECT_EQ(v->iconLabel()->accessibleName(), "Zelto app icon");
  EXPECT_FALSE(v->iconLabel()->pixmap().isNull());
  QCoreApplication::setApplicationVersion(QStringLiteral("2.3.4"));
  v->setCurrentIndex(1);
  // The version was changed while the view was open; hiding and showing it makes the label read
  // the version anew.
  v->hide();
  v->show();
  EXPECT_EQ(v->versionLabel()->text(), "Version 2.3.4");
  // The version is global to the process, so it does not stay at 2.3.4 for later tests.
  QCoreApplication::setApplicationVersion({});

  // The program that takes links from a shell: this one's real path, to select and copy.
  bool captioned = false;
  for (auto* l : v->findChildren<QLabel*>()) {
    captioned = captioned || l->text() == "The command line tool is included at";
  }
  EXPECT_TRUE(captioned);
  EXPECT_EQ(v->toolPathField()->text(), QCoreApplication::applicationFilePath());
  // isExecutable() is false for a path that does not exist, so this also proves that the file is
  // there.
  EXPECT_TRUE(QFileInfo(v->toolPathField()->text()).isExecutable());
  EXPECT_TRUE(v->toolPathField()->isReadOnly());
}

}  // namespace
}  // namespace zelto::test
