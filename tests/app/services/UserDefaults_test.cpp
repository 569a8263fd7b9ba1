// The settings file: registered defaults stay in memory, stored values win, changes are heard
// only when the value read changes.
#include <gtest/gtest.h>

#include <QStringList>

#include "ScratchDir.hpp"
#include "StderrCapture.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"

namespace zelto {
namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  std::filesystem::path file = UserDefaults::defaultFile(scratch / "config");
};

TEST_F(UserDefaultsTest, RegisteredDefaultsNeverReachTheFile) {
  {
    UserDefaults d(file);
    AppSettings::registerDefaults(d);
    AppSettings::registerDefaults(d);
    EXPECT_TRUE(d.boolValue(AppSettings::showMenuBar));
    EXPECT_TRUE(d.boolValue(AppSettings::notifyOnFinish));
    EXPECT_FALSE(d.boolValue(AppSettings::watchClipboard));
    EXPECT_FALSE(d.boolValue(AppSettings::showInspector));
    EXPECT_FALSE(d.boolValue(AppSettings::requestedNotifications));
    EXPECT_FALSE(d.boolValue("unknown"));
    d.setBool(AppSettings::watchClipboard, true);
  }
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
  d.setBool(AppSettings::showMenuBar, false);
  d.setBool(AppSettings::watchClipboard, true);
  EXPECT_EQ(heard, QStringList({"showMenuBar", "watchClipboard"}));
  // The value still reads true from the file after a rewrite of the same value.
  EXPECT_TRUE(d.boolValue(AppSettings::watchClipboard));
}

TEST_F(UserDefaultsTest, AFailedWriteHoldsForTheRun) {
  // A folder where the settings file should be makes every write fail, also for root.
  std::filesystem::create_directories(file);
  UserDefaults d(file);
  QStringList heard;
  QObject::connect(&d, &UserDefaults::changed, [&](const QString& key) { heard << key; });
  test::StderrCapture log;
  d.setBool(AppSettings::watchClipboard, true);
  d.setBool(AppSettings::showInspector, true);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[WRN] settings not saved: " + file.string()});
  EXPECT_TRUE(d.boolValue(AppSettings::watchClipboard));
  EXPECT_TRUE(d.boolValue(AppSettings::showInspector));
  EXPECT_EQ(heard, QStringList({"watchClipboard", "showInspector"}));
}

}  // namespace
}  // namespace zelto
