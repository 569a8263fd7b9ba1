// The settings file: registered defaults stay in memory, stored values win, changes are heard
// only when the value read changes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QStringList>
#include <functional>

#include "ScratchDir.hpp"
#include "StderrCapture.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {
namespace {

// Checks the settings store by opening it on a file in a scratch folder, changing values and then
// reading both the object and the raw text on disk. A value read comes from what was stored, then
// from what AppSettings registered, and is false for a key with neither. Several tests close one
// store and open a second on the same path to stand for a later run. The last two put obstacles in
// the file's way, and check the log as well as the values.
class UserDefaultsTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  std::filesystem::path file = UserDefaults::defaultFile(scratch / "config");
};

TEST_F(UserDefaultsTest, RegisteredDefaultsNeverReachTheFile) {
  {
    UserDefaults d(file);
    AppSettings::registerDefaults(d);
    // Registering twice must be harmless: nothing is stored and no value changes.
    AppSettings::registerDefaults(d);
    EXPECT_TRUE(d.boolValue(AppSettings::showMenuBar));
    EXPECT_TRUE(d.boolValue(AppSettings::notifyOnFinish));
    EXPECT_FALSE(d.boolValue(AppSettings::watchClipboard));
    EXPECT_FALSE(d.boolValue(AppSettings::showInspector));
    EXPECT_FALSE(d.boolValue(AppSettings::requestedNotifications));
    EXPECT_FALSE(d.boolValue("unknown"));
    d.setBool(AppSettings::watchClipboard, true);
  }
  // The store's scope has ended, so the file holds whatever it was going to write.
  const std::string text = test::readFile(file);
  EXPECT_NE(text.find("watchClipboard=true"), std::string::npos) << text;
  for (const char* key : {"showMenuBar", "notifyOnFinish", "showInspector"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
  }
}

TEST_F(UserDefaultsTest, AStoredFalseBeatsARegisteredTrueAcrossRuns) {
  {
    UserDefaults d(file);
    AppSettings::registerDefaults(d);
    d.setBool(AppSettings::showMenuBar, false);
    EXPECT_FALSE(d.boolValue(AppSettings::showMenuBar));
  }
  UserDefaults again(file);
  AppSettings::registerDefaults(again);
  // The registered true is set after the file is opened, and must still not cover the stored
  // false.
  EXPECT_FALSE(again.boolValue(AppSettings::showMenuBar));
}

TEST_F(UserDefaultsTest, ChangedFiresOnlyOnARealChange) {
  UserDefaults d(file);
  AppSettings::registerDefaults(d);
  QStringList heard;
  QObject::connect(&d, &UserDefaults::changed, [&](const QString& key) { heard << key; });
  d.setBool(AppSettings::showMenuBar, true);  // equal to the registered value
  EXPECT_TRUE(heard.isEmpty());
  d.setBool(AppSettings::showMenuBar, false);
  // The repeat is silent: of the four calls only the first false and the clipboard's true change
  // what is read, which gives two entries.
  d.setBool(AppSettings::showMenuBar, false);
  d.setBool(AppSettings::watchClipboard, true);
  EXPECT_EQ(heard, QStringList({"showMenuBar", "watchClipboard"}));
  // The value still reads true from the file after a rewrite of the same value.
  EXPECT_TRUE(d.boolValue(AppSettings::watchClipboard));
}

TEST_F(UserDefaultsTest, AFailedWriteHoldsForTheRun) {
  // A file where the settings folder should be makes every write fail, also for root.
  scratch.write("config/Zelto", "not a folder");
  UserDefaults d(file);
  QStringList heard;
  QObject::connect(&d, &UserDefaults::changed, [&](const QString& key) { heard << key; });
  test::StderrCapture log;
  d.setBool(AppSettings::watchClipboard, true);
  d.setBool(AppSettings::showInspector, true);
  // Two writes fail but the warning is logged once.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[WRN] settings not saved: " + file.string()});
  // Neither value reached the disk, so both are served from memory, and the change signal fires
  // for them all the same.
  EXPECT_TRUE(d.boolValue(AppSettings::watchClipboard));
  EXPECT_TRUE(d.boolValue(AppSettings::showInspector));
  EXPECT_EQ(heard, QStringList({"watchClipboard", "showInspector"}));
}

TEST_F(UserDefaultsTest, AnythingButARegularFileIsMovedAsideAndTheDefaultsHold) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    // A function, not a ready-made path, because each obstacle must be created after the clean-up
    // at the top of the loop.
    std::function<void()> make;
  } cases[] = {
      // Opened blocking, a FIFO would hang the start for good.
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(file); }},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
         fs::create_symlink(scratch / "fifo", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's settings and the file it moved aside; the link's target lies
    // outside that folder and is removed on its own.
    fs::remove_all(scratch / "config");
    fs::remove(scratch / "fifo");
    fs::create_directories(file.parent_path());
    c.make();
    // Starts before the store is opened, so that a warning logged while opening is caught.
    test::StderrCapture log;
    UserDefaults d(file);
    AppSettings::registerDefaults(d);
    EXPECT_TRUE(d.boolValue(AppSettings::showMenuBar));
    d.setBool(AppSettings::watchClipboard, true);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.collect();
    // Only the start is compared, as the text after the last dash is not fixed here.
    EXPECT_TRUE(lines[0].starts_with("[WRN] settings file is not a regular file, moved to " +
                                     file.string() + ".corrupt-"))
        << lines[0];
    // symlink_status does not follow links, so a link left in place would fail here whatever it
    // points to.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_NE(test::readFile(file).find("watchClipboard=true"), std::string::npos);
  }

  // A link to a regular file is the user's own arrangement: read and written through it.
  fs::remove_all(scratch / "config");
  // False is the opposite of the registered value, so reading it back proves that the linked file
  // was read.
  scratch.write("dotfiles/Zelto.conf", "[General]\nshowMenuBar=false\n");
  fs::create_directories(file.parent_path());
  fs::create_symlink(scratch / "dotfiles" / "Zelto.conf", file);
  UserDefaults d(file);
  AppSettings::registerDefaults(d);
  EXPECT_FALSE(d.boolValue(AppSettings::showMenuBar));
  d.setBool(AppSettings::watchClipboard, true);
  // A save that put a new file at this path would replace the link and leave the user's own file
  // unchanged; this check and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(test::readFile(scratch / "dotfiles" / "Zelto.conf").find("watchClipboard=true"),
            std::string::npos);
}

}  // namespace
}  // namespace zelto
