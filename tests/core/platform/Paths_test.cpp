/*
 * Checks how Paths::fromEnvironment turns environment variables, the user database and
 * user-dirs.dirs into folders. The fixture saves the variables involved, and each case then sets
 * all of them through environment(), so nothing leaks from one case into the next. Expected paths
 * are built from a scratch folder or fixed strings. Because the environment belongs to the whole
 * process, TearDown puts the saved values back.
 */
#include "platform/Paths.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "ScratchDir.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The variables fromEnvironment reads, set per case and restored afterwards.
class PathsFromEnvironment : public testing::Test {
 protected:
  // The complete set that SetUp saves and environment() rewrites. A variable missing here would
  // keep the value of the machine running the tests.
  static constexpr const char* kNames[] = {"HOME",   "XDG_DATA_HOME",        "XDG_CONFIG_HOME",
                                           "TMPDIR", "ZELTO_TORRENT_HELPER", "PATH"};

  void SetUp() override {
    for (const char* n : kNames) {
      // Copied into a string, because later setenv calls may invalidate the pointer. A variable
      // that was unset gets no entry, which makes TearDown unset it again.
      if (const char* v = std::getenv(n)) saved_[n] = v;
    }
  }
  void TearDown() override { environment(saved_); }
  // Unset unless given; "" sets the variable empty.
  static void environment(const std::map<std::string, std::string>& vars) {
    for (const char* n : kNames) {
      auto it = vars.find(n);
      if (it == vars.end()) {
        ::unsetenv(n);
      } else {
        ::setenv(n, it->second.c_str(), 1);
      }
    }
  }

  test::ScratchDir dir_;
  std::map<std::string, std::string> saved_;
};

// Only an absolute path counts; unset, empty and relative values, "./c" included, give the
// default. The data folder gets "Zelto" appended, whereas the configuration folder is used as it
// is.
TEST_F(PathsFromEnvironment, XdgFoldersWhenAbsoluteElseUnderHome) {
  const std::string home = (dir_ / "home").string();
  struct Case {
    const char* what;
    std::optional<std::string> dataHome, configHome, tmp;
    fs::path wantData, wantConfig, wantTmp;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt, home + "/.local/share/Zelto",
       home + "/.config", "/tmp"},
      {"absolute", "/d", "/c", "/t", "/d/Zelto", "/c", "/t"},
      {"empty", "", "", "", home + "/.local/share/Zelto", home + "/.config", "/tmp"},
      {"relative", "d", "./c", "t", home + "/.local/share/Zelto", home + "/.config", "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> vars{{"HOME", home}};
    // An absent optional leaves the variable out of the map and so unset, which is a different
    // case from an empty string.
    if (c.dataHome) vars["XDG_DATA_HOME"] = *c.dataHome;
    if (c.configHome) vars["XDG_CONFIG_HOME"] = *c.configHome;
    if (c.tmp) vars["TMPDIR"] = *c.tmp;
    environment(vars);
    Paths p = Paths::fromEnvironment();
    EXPECT_EQ(p.homeDir, fs::path(home));
    EXPECT_EQ(p.dataDir, c.wantData);
    EXPECT_EQ(p.stateFile(), c.wantData / "state.json");
    EXPECT_EQ(p.configHome, c.wantConfig);
    EXPECT_EQ(p.tmpDir, c.wantTmp);
    EXPECT_EQ(p.downloadsDir, fs::path(home) / "Downloads");
  }
}

TEST_F(PathsFromEnvironment, HomeFromTheUserDatabaseWhenTheVariableIsUnusable) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied into a path at once, since getpwuid returns storage that a later lookup may overwrite.
  // An entry without an absolute folder means the root.
  const fs::path fromDatabase = pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "/";
  for (const char* home : {"", "relative/home"}) {
    SCOPED_TRACE(home);
    environment({{"HOME", home}});
    Paths p = Paths::fromEnvironment();
    EXPECT_EQ(p.homeDir, fromDatabase);
    EXPECT_EQ(p.dataDir, fromDatabase / ".local/share/Zelto");
  }
}

TEST_F(PathsFromEnvironment, DownloadsFolderFromUserDirs) {
  const std::string home = (dir_ / "home").string();
  struct Case {
    const char* line;
    fs::path want;
  };
  // A line counts only if its value is quoted, closed and either absolute or below $HOME. Leading
  // blanks are allowed. Everything else falls back to Downloads under the home folder.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", home + "/Fetched"},
      {"  XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home + "/Downloads"},  // the home folder means "not set"
      {"XDG_DOWNLOAD_DIR=\"dl\"", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/open", home + "/Downloads"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", home + "/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Read from the configuration folder that XDG_CONFIG_HOME names.
    dir_.write("config/user-dirs.dirs",
               std::string("# written by xdg-user-dirs-update\n") + c.line + "\n");
    environment({{"HOME", home}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}});
    EXPECT_EQ(Paths::fromEnvironment().downloadsDir, c.want);
  }
}

TEST_F(PathsFromEnvironment, HelperAndSearchPath) {
  environment({{"HOME", "/h"}, {"ZELTO_TORRENT_HELPER", "/opt/zt"}, {"PATH", "/a:/b"}});
  Paths p = Paths::fromEnvironment();
  EXPECT_EQ(p.torrentHelperEnv, "/opt/zt");
  EXPECT_EQ(p.pathEnv, "/a:/b");
  EXPECT_TRUE(p.executable.is_absolute());

  // PATH is left out here and reads as empty text, while an empty helper variable counts as not
  // set at all.
  environment({{"HOME", "/h"}, {"ZELTO_TORRENT_HELPER", ""}});
  p = Paths::fromEnvironment();
  EXPECT_EQ(p.torrentHelperEnv, std::nullopt);
  EXPECT_EQ(p.pathEnv, "");
}

}  // namespace
}  // namespace zelto
