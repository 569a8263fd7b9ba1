/*
 * Checks how the manifest that lets browsers start the native host is installed. The installer
 * looks for an executable host near the application's own path, then puts one manifest into each
 * browser folder that already exists under the config folder. Its return value counts browsers
 * whose manifest is in place, whether or not it had to be written. Each test builds its own tree
 * in a scratch folder, and inode numbers show which files were replaced.
 */
#include "manager/NativeHostInstaller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ScratchDir.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::readFile;

class NativeHostInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.configHome = dir / "config";
    // This file is never created: the installer needs just its path, to find the host relative to
    // it.
    paths.executable = dir / "app/bin/zelto";
    fs::create_directories(paths.configHome);
  }
  // The mode is set explicitly because the installer accepts a host only if it is executable.
  fs::path makeHost(const fs::path& rel, fs::perms perms = fs::perms(0755)) {
    fs::path p = dir.write(rel, "#!/bin/sh\n");
    fs::permissions(p, perms);
    return p;
  }
  // browser may contain a slash, as "BraveSoftware/Brave-Browser" does.
  fs::path manifestOf(std::string_view browser) {
    return paths.configHome / browser / "NativeMessagingHosts/com.zelto.host.json";
  }
  // A file replaced by another gets a different inode number, while one left alone keeps its own.
  // Gives 0 if the file cannot be examined.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test::ScratchDir dir;
  Paths paths;
};

TEST_F(NativeHostInstallerTest, WritesOnlyForInstalledBrowsers) {
  fs::path host = makeHost("app/bin/zelto-host");
  fs::create_directories(paths.configHome / "google-chrome");
  fs::create_directories(paths.configHome / "vivaldi");

  EXPECT_EQ(NativeHostInstaller::install(paths), 2);

  auto m = nlohmann::json::parse(readFile(manifestOf("google-chrome")));
  // Parsed values are compared, so key order and spacing do not matter. The host path is pasted in
  // unescaped, so the scratch path must not contain quotes or backslashes.
  EXPECT_EQ(m, nlohmann::json::parse(R"({
    "name": "com.zelto.host", "description": "Zelto download handoff", "type": "stdio",
    "path": ")" + host.string() + R"(",
    "allowed_origins": ["chrome-extension://kbdlpmeafhogncjiklpabemdhfgocnai/"]})"));
  EXPECT_EQ(readFile(manifestOf("vivaldi")), readFile(manifestOf("google-chrome")));
  EXPECT_EQ(fs::status(manifestOf("vivaldi")).permissions(), fs::perms(0644));

  // Nothing created for absent browsers, no temporary left behind.
  std::vector<fs::path> entries;
  // Lists the whole tree, so any stray file or folder breaks the comparison.
  for (auto& e : fs::recursive_directory_iterator(paths.configHome)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{
                         paths.configHome / "google-chrome",
                         paths.configHome / "google-chrome/NativeMessagingHosts",
                         manifestOf("google-chrome"),
                         paths.configHome / "vivaldi",
                         paths.configHome / "vivaldi/NativeMessagingHosts",
                         manifestOf("vivaldi"),
                     }));
}

TEST_F(NativeHostInstallerTest, CountsEveryBrowserFolder) {
  makeHost("app/bin/zelto-host");
  for (auto folder : NativeHostInstaller::browserDirectories) {
    fs::create_directories(paths.configHome / folder);
  }
  // The literal pins the length of browserDirectories; adding a browser there means changing it
  // here.
  EXPECT_EQ(NativeHostInstaller::install(paths), 7);
  EXPECT_TRUE(fs::exists(manifestOf("BraveSoftware/Brave-Browser")));
}

TEST_F(NativeHostInstallerTest, RewritesOnlyWhatChanged) {
  makeHost("app/bin/zelto-host");
  fs::create_directories(paths.configHome / "chromium");
  fs::create_directories(paths.configHome / "microsoft-edge");
  ASSERT_EQ(NativeHostInstaller::install(paths), 2);
  ino_t chromium = inode(manifestOf("chromium"));
  ino_t edge = inode(manifestOf("microsoft-edge"));

  // Unchanged: nothing is replaced.
  EXPECT_EQ(NativeHostInstaller::install(paths), 2);
  // The second run returned 2 as well, yet wrote nothing.
  EXPECT_EQ(inode(manifestOf("chromium")), chromium);
  EXPECT_EQ(inode(manifestOf("microsoft-edge")), edge);

  // One byte off: only that manifest is replaced.
  std::string good = readFile(manifestOf("chromium"));
  std::string bad = good;
  // The length stays the same, so comparing sizes would not notice the change; the content has to
  // be compared.
  bad[bad.find("kbdl")] = 'x';
  dir.write(manifestOf("chromium"), bad);
  // Read again after the test's own write, so that a difference below can come only from
  // install().
  chromium = inode(manifestOf("chromium"));
  EXPECT_EQ(NativeHostInstaller::install(paths), 2);
  EXPECT_EQ(readFile(manifestOf("chromium")), good);
  EXPECT_NE(inode(manifestOf("chromium")), chromium);
  EXPECT_EQ(inode(manifestOf("microsoft-edge")), edge);

  // The application moved: every manifest follows it.
  fs::path moved = makeHost("elsewhere/bin/zelto-host");
  // The old host still exists, so the new path can only follow from the changed executable.
  paths.executable = dir / "elsewhere/bin/zelto";
  EXPECT_EQ(NativeHostInstaller::install(paths), 2);
  EXPECT_EQ(nlohmann::json::parse(readFile(manifestOf("microsoft-edge")))["path"], moved.string());
}

TEST_F(NativeHostInstallerTest, FindsTheHostInLibexec) {
  fs::path host = makeHost("app/libexec/zelto/zelto-host");
  EXPECT_EQ(NativeHostInstaller::hostPath(paths), host);
  // With a host in both places, the one beside the executable wins over libexec.
  makeHost("app/bin/zelto-host");
  EXPECT_EQ(NativeHostInstaller::hostPath(paths), dir / "app/bin/zelto-host");
}

TEST_F(NativeHostInstallerTest, NothingAtAllWithoutAnExecutableHost) {
  fs::create_directories(paths.configHome / "google-chrome");
  // The browser folder exists, so a missing manifest can be due only to the host. This case must
  // also stay silent: having no host is not worth a warning.
  auto nothingWritten = [&](const char* why) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(NativeHostInstaller::install(paths), 0) << why;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << why;
    EXPECT_FALSE(fs::exists(paths.configHome / "google-chrome/NativeMessagingHosts")) << why;
  };
  nothingWritten("no host");
  makeHost("app/bin/zelto-host", fs::perms(0644));
  nothingWritten("not executable");
  fs::remove(dir / "app/bin/zelto-host");
  // Folders normally carry execute bits, so testing those alone would take this one for a host.
  // The plain file had to be removed first to free the name.
  fs::create_directories(dir / "app/bin/zelto-host");
  nothingWritten("a folder");
  paths.executable.clear();
  nothingWritten("no executable path");
}

TEST_F(NativeHostInstallerTest, WarnsForAFolderThatCannotBeWritten) {
  makeHost("app/bin/zelto-host");
  // The manifest folder cannot be created where a plain file has its name.
  dir.write(paths.configHome / "google-chrome/NativeMessagingHosts", "a plain file");
  fs::create_directories(manifestOf("chromium"));  // a folder where the manifest goes
  // With something inside, the folder cannot be removed like an empty one to make room for the
  // manifest.
  fs::create_directories(manifestOf("chromium") / "x");
  fs::create_directories(paths.configHome / "vivaldi");

  testing::internal::CaptureStderr();
  // Only vivaldi counts: the two failures give one warning each and do not stop the remaining
  // browser.
  EXPECT_EQ(NativeHostInstaller::install(paths), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WRN] native host manifest not written for google-chrome: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[WRN] native host manifest not written for chromium: "), std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_TRUE(fs::exists(manifestOf("vivaldi")));
  for (auto& e : fs::directory_iterator(paths.configHome / "chromium/NativeMessagingHosts")) {
    // The folder planted above must be the sole entry, so a failed write has to clean up after
    // itself.
    EXPECT_EQ(e.path(), manifestOf("chromium")) << "temporary left behind";
  }
}

}  // namespace
}  // namespace zelto
