/*
 * Pins down what a job file may contain, how it may be named, which download folder it may choose,
 * and how it is read and written. Tables drive the parsing, naming and folder rules, with whole
 * Job values compared so that a member wrongly kept or dropped fails its row. The on-disk tests
 * work in a scratch folder of their own, where links, FIFOs, sizes and modes are real. There a job
 * written into a fresh inbox is read back and must equal the one that went in.
 */
#include "manager/JobFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "ScratchDir.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using JobFile::Job;
using Kind = JobFile::ReadResult::Kind;

// The text must be one that Url::parse accepts, since the result is dereferenced unchecked. The
// other members keep their defaults, so comparing with this job also requires that nothing else
// was set.
Job job(const char* url) {
  Job j;
  j.url = *Url::parse(url);
  return j;
}

TEST(JobFile, Parse) {
  Job full = job("https://a.example/f.zip");
  full.cookie = "sid=1";
  full.referrer = "https://a.example/";
  full.userAgent = "Browser/1";
  full.directory = "~/Downloads";
  full.filename = "f.zip";
  Job onlyReferrer = job("https://a.example/f.zip");
  onlyReferrer.referrer = "r";
  // The row's empty cookie must come through as an empty string, while its number, null and array
  // members count as absent.
  onlyReferrer.cookie = "";
  Job magnet = job("magnet:?xt=urn:btih:1");

  // No expected value means that parse refuses the whole text.
  struct Case {
    const char* name;
    std::string json;
    std::optional<Job> expected;
  } cases[] = {
      {"all members",
       R"({"url":"https://a.example/f.zip","cookie":"sid=1","referrer":"https://a.example/",
           "userAgent":"Browser/1","directory":"~/Downloads","filename":"f.zip","extra":1})",
       full},
      {"non-strings count as absent; empty strings are kept",
       R"({"url":"https://a.example/f.zip","cookie":"","referrer":"r","userAgent":7,
           "directory":null,"filename":["x"]})",
       onlyReferrer},
      {"any scheme", R"({"url":"magnet:?xt=urn:btih:1"})", magnet},
      {"header values that would split a request are dropped",
       R"({"url":"magnet:?xt=urn:btih:1","cookie":"a\r\nX-Evil: 1","referrer":"a\u0000b",
           "userAgent":"ua\n"})",
       magnet},
      {"array", R"([{"url":"https://a.example/"}])", std::nullopt},
      {"plain text", "https://a.example/f.zip", std::nullopt},
      {"empty", "", std::nullopt},
      {"no url", R"({"cookie":"a"})", std::nullopt},
      {"url not a string", R"({"url":42})", std::nullopt},
      {"url does not parse", R"({"url":"not a url"})", std::nullopt},
      {"truncated", R"({"url":"https://a.example/f.zip")", std::nullopt},
      {"invalid UTF-8", "{\"url\":\"https://a.example/\xFF\"}", std::nullopt},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  // A bad optional member costs just that member: the cookie with a line break is dropped and the
  // magnet job survives. A bad url, broken JSON or a top level that is no object costs the whole
  // job. The row with 100,000 nested brackets would exhaust the stack of a parser that recursed
  // without a limit.
  for (const Case& c : cases) EXPECT_EQ(JobFile::parse(c.json), c.expected) << c.name;

  EXPECT_EQ(JobFile::parse(JobFile::serialize(full)), full);
}

TEST(JobFile, Names) {
  // Just the last extension counts, so a further dot in the name does no harm.
  for (const char* name : {"a.zeltojob", "3F2C.zeltojob", "x.y.zeltojob"}) {
    EXPECT_TRUE(JobFile::isJobName(name)) << name;
  }
  // Case matters, something must stand before the extension, and temporary names must not match,
  // or a file still being written could be taken for a job.
  for (const char* name : {"a.ZELTOJOB", "a.Zeltojob", ".zeltojob", "a.zeltojob.tmp", ".a.tmp",
                           "notes.txt", "zeltojob"}) {
    EXPECT_FALSE(JobFile::isJobName(name)) << name;
  }
}

TEST(JobFile, DirectoryRule) {
  const fs::path home = "/home/u";
  const fs::path fallback = "/home/u/Downloads";
  // Paths are tidied before they are judged: "/srv//media/./films/" becomes "/srv/media/films/",
  // and "/home//u/./.ssh" becomes a hidden folder below home and falls back. "/home/user2/.x"
  // begins with the same characters as "/home/u" but is not inside it, so the comparison must go
  // by whole path components. A ".." falls back wherever it stands, even at the end.
  struct Case {
    std::optional<std::string> directory;
    fs::path expected;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"/srv/media", "/srv/media"},
      {"/srv//media/./films/", "/srv/media/films/"},
      {"~", "/home/u"},
      {"~/Videos", "/home/u/Videos"},
      {"~/Videos/.hidden", fallback},
      {"~/.config/autostart", fallback},
      {"/home/u/.local/bin", fallback},
      {"/home//u/./.ssh", fallback},
      {"/srv/.cache", "/srv/.cache"},  // hidden only counts below home
      {"/home/user2/.x", "/home/user2/.x"},
      {"~user/x", fallback},
      {"relative/dir", fallback},
      {"./x", fallback},
      {"/srv/../etc", fallback},
      {"~/../other", fallback},
      {"/srv/media/..", fallback},
      {std::string("/srv/a\0b", 8), fallback},
      {"/proc/self/root/home/u/.config/autostart", fallback},
      {"/proc/self/cwd/x", fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JobFile::resolveDirectory(c.directory, home, fallback), c.expected)
        << c.directory.value_or("(none)");
  }
  // Without a home folder "~" cannot be expanded.
  EXPECT_EQ(JobFile::resolveDirectory("~/x", "", fallback), fallback) << "no home folder";
}

class JobFileOnDisk : public ::testing::Test {
 protected:
  test::ScratchDir dir;
};

// The text rule sees only one spelling of a folder; these reach ~/.config through others.
TEST_F(JobFileOnDisk, DirectoryRuleHoldsForTheFolderTheTextReaches) {
  const fs::path home = dir / "home";
  const fs::path fallback = home / "Downloads";
  fs::create_directories(home / ".config" / "autostart");
  fs::create_directories(dir / "media");
  // Three detours: Desk leads to the hidden folder, homelink to home itself, and self to
  // /proc/self without "/proc" showing in the text.
  fs::create_directory_symlink(home / ".config", home / "Desk");
  fs::create_directory_symlink(home, dir / "homelink");
  fs::create_directory_symlink("/proc/self", dir / "self");
  // Folders that do not exist yet count too. "Desk/new/deeper" falls back because its existing
  // part leads into .config, while "media/not yet" is accepted as it stands.
  struct Case {
    std::string directory;
    fs::path expected;
  } cases[] = {
      {"/proc/self/root" + home.string() + "/.config/autostart", fallback},
      {"/proc/self/cwd/.config/autostart", fallback},
      {"~/Desk/autostart", fallback},
      {(home / "Desk" / "new" / "deeper").string(), fallback},
      {(dir / "homelink" / ".config" / "autostart").string(), fallback},
      {(dir / "self" / "root").string() + home.string() + "/.config", fallback},
      {(dir / "self" / "fd").string(), fallback},
      {(dir / "media").string(), dir / "media"},
      {(dir / "media" / "not yet").string(), dir / "media" / "not yet"},
      {"~/Downloads/x", home / "Downloads" / "x"},
  };
  // /proc/self/cwd is the working folder: make it the home folder.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end. The checks in
  // between are EXPECTs, which carry on after a failure and so reach that line.
  fs::current_path(home);
  for (const Case& c : cases) {
    EXPECT_EQ(JobFile::resolveDirectory(c.directory, home, fallback), c.expected) << c.directory;
  }
  // A home folder reached through a link is the same home folder.
  EXPECT_EQ(JobFile::resolveDirectory("/proc/self/cwd/.config", dir / "homelink", fallback),
            fallback);
  // Here the home folder is given through the link and the directory by its real path, so both
  // sides have to be resolved before they are compared.
  EXPECT_EQ(JobFile::resolveDirectory((home / ".config").string(), dir / "homelink", fallback),
            fallback);
  fs::current_path(cwd);
}

TEST_F(JobFileOnDisk, ReadsOnlySmallRegularFiles) {
  const std::string valid = R"({"url":"https://a.example/f.zip"})";
  fs::path regular = dir.write("a.zeltojob", valid);
  fs::path target = dir.write("elsewhere/secret.json", valid);
  fs::path link = dir / "link.zeltojob";
  fs::create_symlink(target, link);
  fs::path fifo = dir / "fifo.zeltojob";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The spaces make valid JSON too long by more than one byte, so its size is the one reason to
  // refuse it.
  fs::path big = dir.write("big.zeltojob", std::string(JobFile::maxSize + 1, ' ') + valid);
  // Padded to exactly maxSize bytes: the limit itself is still allowed.
  fs::path atCap =
      dir.write("cap.zeltojob", valid + std::string(JobFile::maxSize - valid.size(), ' '));
  fs::path folder = dir / "folder.zeltojob";
  fs::create_directory(folder);

  auto r = JobFile::read(regular);
  EXPECT_EQ(r.kind, Kind::job);
  EXPECT_EQ(r.job, job("https://a.example/f.zip"));
  // The identity that comes with a read is the one identify gives for the same path.
  EXPECT_EQ(r.identity, JobFile::identify(regular));

  // A read that opened the FIFO would wait here for a writer that never comes.
  EXPECT_EQ(JobFile::read(fifo).kind, Kind::invalid);
  EXPECT_EQ(JobFile::read(link).kind, Kind::invalid);
  EXPECT_EQ(JobFile::read(big).kind, Kind::invalid);
  EXPECT_EQ(JobFile::read(atCap).kind, Kind::job);
  // Folders and missing files are skipped, not invalid. The distinction matters to the inbox,
  // which deletes invalid entries but leaves a folder with a job name in place.
  EXPECT_EQ(JobFile::read(folder).kind, Kind::skip);
  EXPECT_EQ(JobFile::read(dir / "gone.zeltojob").kind, Kind::skip);
  EXPECT_EQ(JobFile::read(dir.write("bad.zeltojob", "[1]")).kind, Kind::invalid);
}

TEST_F(JobFileOnDisk, WritesAtomicallyIntoAPrivateInbox) {
  fs::path inbox = dir / "data/Zelto/inbox";
  // Returns 0 or an errno value, and creates missing parent folders with mode 0700 too.
  ASSERT_EQ(JobFile::makeInboxFolder(inbox), 0);
  for (const fs::path& p : {dir / "data", dir / "data/Zelto", inbox}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0700)) << p;
  }
  // An inbox that already exists with a wider mode is narrowed again.
  fs::permissions(inbox, fs::perms(0755));
  ASSERT_EQ(JobFile::makeInboxFolder(inbox), 0);
  EXPECT_EQ(fs::status(inbox).permissions(), fs::perms(0700));
  // The parent is a regular file here, so the failure comes back as a code.
  EXPECT_EQ(JobFile::makeInboxFolder(dir.write("file", "") / "inbox"), ENOTDIR);

  Job j = job("https://a.example/f.zip");
  j.cookie = "sid=1";
  fs::path written = JobFile::write(inbox, j);
  EXPECT_EQ(written.parent_path(), inbox);
  EXPECT_TRUE(JobFile::isJobName(written.filename().string()));
  EXPECT_EQ(written.filename().string().size(), 36 + JobFile::extension.size());
  EXPECT_EQ(fs::status(written).permissions(), fs::perms(0600));
  EXPECT_EQ(JobFile::read(written).job, j);
  // Writing the same job twice gives two names, so one request cannot replace another.
  EXPECT_NE(JobFile::write(inbox, j), written);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(inbox)) {
    EXPECT_TRUE(JobFile::isJobName(e.path().filename().string())) << e.path();
    ++entries;
  }
  // Two writes, two entries: no temporary file is left behind.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace zelto
