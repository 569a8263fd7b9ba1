/*
 * Checks how the saved download list is read, written and moved out of the way when it is damaged.
 * Two builders supply a valid JSON state, and tests change it before reading it back, so that a
 * refusal can be traced to a known change. Writing is tested on real files for modes, symbolic
 * links, leftover temporaries and exact content, with StateFile::encode as the yardstick. A read
 * reports its outcome as a kind, while a write returns a value that tests true on failure.
 */
#include "manager/StateFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "ScratchDir.hpp"

namespace zelto {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// totalBytes and headers are left out, so loading this record also shows that they are optional.
json validRecord() {
  return json{{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
              {"url", "https://example.com/a.bin"},
              {"mirrors", json::array()},
              {"directory", "file:///tmp/dl"},
              {"connections", 8},
              {"filename", "a.bin"},
              {"status", "paused"},
              {"receivedBytes", 10},
              {"averageBytesPerSecond", 0},
              {"addedAt", 700000000.5}};
}

// The two torrent settings are absent here for the same reason. Each call builds a new value that
// the caller may change freely.
json validState() {
  return json{{"items", json::array({validRecord()})},
              {"maxConcurrentDownloads", 3},
              {"connectionsPerDownload", 16},
              {"defaultDirectory", "file:///tmp/dl"},
              {"autoStart", true}};
}

// One bad value makes the whole file unreadable; the damaged item is not quietly dropped from the
// list.
TEST(StateFile, DecodingIsStrictEverywhere) {
  struct Row {
    const char* what;
    // Changes a fresh copy of the valid state in place, so rows do not affect each other.
    std::function<void(json&)> spoil;
  };
  // The receivedBytes row uses the largest unsigned 64-bit number. It is valid JSON, but more than
  // a signed 64-bit integer can hold. The status row differs from a valid one by its capital
  // letter alone.
  const Row rows[] = {
      {"status outside the six", [](json& s) { s["items"][0]["status"] = "Paused"; }},
      {"url not a URL", [](json& s) { s["items"][0]["url"] = "not a url"; }},
      {"id not a UUID", [](json& s) { s["items"][0]["id"] = "1234"; }},
      {"required key missing", [](json& s) { s["items"][0].erase("filename"); }},
      {"connections as text", [](json& s) { s["items"][0]["connections"] = "8"; }},
      {"connections with a fraction", [](json& s) { s["items"][0]["connections"] = 8.5; }},
      {"receivedBytes beyond 64 bits",
       [](json& s) { s["items"][0]["receivedBytes"] = 18446744073709551615ull; }},
      {"autoStart as a number", [](json& s) { s["autoStart"] = 1; }},
      {"headers not an object", [](json& s) { s["items"][0]["headers"] = json::array(); }},
      {"header value a number",
       [](json& s) {
         // The JSON library turns a list of pairs that start with a string into an object, so this
         // is a headers object with a number as its value.
         s["items"][0]["headers"] = {{"Referer", 3}};
       }},
      {"mirror not a URL", [](json& s) { s["items"][0]["mirrors"] = {"::"}; }},
      {"items not an array", [](json& s) { s["items"] = json::object(); }},
      {"top level an array", [](json& s) { s = json::array(); }},
      {"torrentUploadLimitKB as text", [](json& s) { s["torrentUploadLimitKB"] = "64"; }},
  };
  test::ScratchDir dir;
  auto file = dir / "state.json";
  {
    // The unspoiled state must load first. Otherwise the rows below could be refused for some
    // other reason and would prove nothing.
    dir.write("state.json", validState().dump());
    auto ok = StateFile::read(file);
    ASSERT_EQ(ok.kind, StateFile::Loaded::Kind::loaded) << ok.error;
    EXPECT_FALSE(ok.state.torrentUploadLimitKB);
  }
  for (const auto& r : rows) {
    json s = validState();
    r.spoil(s);
    dir.write("state.json", s.dump());
    EXPECT_EQ(StateFile::read(file).kind, StateFile::Loaded::Kind::unreadable) << r.what;
  }
  // An empty file is unreadable too, and is not taken for an empty list.
  for (const char* text : {"", "{", "not json", "{\"items\": [", "\xff\xfe"}) {
    dir.write("state.json", text);
    EXPECT_EQ(StateFile::read(file).kind, StateFile::Loaded::Kind::unreadable) << text;
  }
}

TEST(StateFile, ReadingAcceptsNullsUnknownKeysIntegersAsDoublesAndLowerCaseIds) {
  json s = validState();
  // Accepted in lower case, but given back in capitals, as the check on id.text() below shows.
  s["items"][0]["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
  s["items"][0]["addedAt"] = 700000000;
  // A null counts as if the key were missing, here and for torrentSeedAfterComplete.
  s["items"][0]["totalBytes"] = nullptr;
  // Unknown keys are ignored both inside an item and at the top level.
  s["items"][0]["somethingNew"] = {1, 2};
  s["torrentSeedAfterComplete"] = nullptr;
  s["future"] = "x";
  test::ScratchDir dir;
  dir.write("state.json", s.dump());
  auto loaded = StateFile::read(dir / "state.json");
  ASSERT_EQ(loaded.kind, StateFile::Loaded::Kind::loaded) << loaded.error;
  EXPECT_EQ(loaded.state.items.at(0).id.text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(loaded.state.items[0].addedAt.sinceReferenceDate, 700000000.0);
  EXPECT_FALSE(loaded.state.items[0].totalBytes);
  EXPECT_FALSE(loaded.state.torrentSeedAfterComplete);
}

TEST(StateFile, WriteIsAtomicPrivateAndCleansUpLeftovers) {
  test::ScratchDir dir;
  // Neither a nor b exists yet, so the write has to create both, and with mode 0700.
  auto file = dir / "a" / "b" / "state.json";
  ManagerState state;
  state.defaultDirectory = *Url::parse("file:///tmp/dl");
  state.torrentUploadLimitKB = 64;
  state.torrentSeedAfterComplete = false;
  ASSERT_FALSE(StateFile::write(file, state));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::readFile(file), StateFile::encode(state));
  EXPECT_EQ(test::readFile(file).find('\n'), std::string::npos);  // compact

  // A leftover of an interrupted write goes at the next load; other files stay.
  dir.write("a/b/.state.json.tmp-Ab12Cd", "half");
  dir.write("a/b/notes.txt", "mine");
  // The read itself does the cleaning, so it must come before the two checks on what is left.
  EXPECT_EQ(StateFile::read(file).kind, StateFile::Loaded::Kind::loaded);
  EXPECT_FALSE(fs::exists(dir / "a/b/.state.json.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir / "a/b/notes.txt"));

  // Only the file and nothing else remains after writes.
  ASSERT_FALSE(StateFile::write(file, state));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "a" / "b")) ++entries;
  // The two are state.json and notes.txt.
  EXPECT_EQ(entries, 2u);

  // A folder that cannot be created reports an error and leaves the old file.
  dir.write("blocker", "x");
  // The parent of this path is a regular file, so no folder can be made there.
  EXPECT_TRUE(StateFile::write(dir / "blocker" / "state.json", state));
}

TEST(StateFile, AStateFileKeptAsALinkIsWrittenThroughIt) {
  test::ScratchDir dir;
  ManagerState state;
  state.defaultDirectory = *Url::parse("file:///tmp/dl");
  dir.write("synced/list.json", StateFile::encode(state));
  fs::create_directories(dir / "data");
  // A link to a link, as dotfile managers make them, relative to its folder.
  fs::create_symlink("../synced/list.json", dir / "data" / "middle.json");
  // state.json leads to middle.json and from there to synced/list.json, each step relative to the
  // folder that holds the link. Renaming a new file over state.json would replace the link and
  // leave the synced file out of date, so a write has to follow the chain to its end first.
  fs::create_symlink("middle.json", dir / "data" / "state.json");
  // The leftover is named after the final target and lies beside it, not beside the link.
  dir.write("synced/.list.json.tmp-Ab12Cd", "half");

  auto file = dir / "data" / "state.json";
  ASSERT_EQ(StateFile::read(file).kind, StateFile::Loaded::Kind::loaded);
  EXPECT_FALSE(fs::exists(dir / "synced/.list.json.tmp-Ab12Cd")) << "a leftover beside the target";
  // Changes the content, so that the comparison below fails if the write never reached the target.
  state.autoStart = false;
  ASSERT_FALSE(StateFile::write(file, state));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(fs::is_symlink(dir / "data" / "middle.json"));
  EXPECT_EQ(test::readFile(dir / "synced/list.json"), StateFile::encode(state));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "synced")) ++entries;
  // Just list.json is there: the read removed the old leftover and the write left none of its own.
  EXPECT_EQ(entries, 1u) << "no temporary left beside the target";
}

TEST(StateFile, InvalidUtf8InANameDoesNotBreakSaving) {
  test::ScratchDir dir;
  ManagerState state;
  state.defaultDirectory = *Url::parse("file:///tmp/dl");
  DownloadRecord r;
  r.id = Uuid::random();
  r.url = *Url::parse("https://example.com/x");
  r.directory = state.defaultDirectory;
  // The byte 0xFF never occurs in valid UTF-8, and JSON text must be valid.
  r.filename = "bad\xff name";
  state.items.push_back(r);
  ASSERT_FALSE(StateFile::write(dir / "state.json", state));
  auto back = StateFile::read(dir / "state.json");
  ASSERT_EQ(back.kind, StateFile::Loaded::Kind::loaded);
  // The bad byte comes back as U+FFFD, the replacement character, with the rest of the name
  // intact. The save succeeds at the price of that one byte.
  EXPECT_EQ(back.state.items.at(0).filename, "bad\xEF\xBF\xBD name");
}

TEST(StateFile, MoveAsideNeverReplacesAndCountsUp) {
  test::ScratchDir dir;
  using namespace std::chrono;
  // A fixed time makes the stamp in the new name predictable.
  auto when = sys_days(year{2026} / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  const std::string base = "state.json.corrupt-20260304T050607Z";
  // The same time is used in each round, so the names collide and the second and third files get
  // -2 and -3. The content names its round, which shows that the file moved is the one just
  // written.
  for (const std::string& expected : {base, base + "-2", base + "-3"}) {
    dir.write("state.json", "garbage for " + expected);
    auto moved = StateFile::moveAside(dir / "state.json", when);
    ASSERT_TRUE(moved.to) << moved.error;
    EXPECT_EQ(moved.to->filename().string(), expected);
    EXPECT_EQ(test::readFile(*moved.to), "garbage for " + expected);
    EXPECT_FALSE(fs::exists(dir / "state.json"));
  }
  // The last round moved the file away, so the result holds no path.
  EXPECT_FALSE(StateFile::moveAside(dir / "state.json", when).to);  // nothing to move
}

}  // namespace
}  // namespace zelto
