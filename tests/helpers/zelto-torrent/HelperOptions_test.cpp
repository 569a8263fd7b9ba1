// test-link: zelto_torrent_settings
#include "HelperOptions.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

using namespace zelto::helper;
using S = lt::settings_pack;

TEST(HelperArgs, CommandLineTable) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<HelperArgs> expected;
  };
  const Case cases[] = {
      {{"-o", "/d", "-upload-limit", "0", "magnet:?xt=x"},
       HelperArgs{"/d", 0, std::nullopt, false, "magnet:?xt=x"}},
      {{"-o", "/my d", "-upload-limit", "64", "-download-limit", "250", "-seed", "/t/a.torrent"},
       HelperArgs{"/my d", 64, 250, true, "/t/a.torrent"}},
      // Order of the flags is free; the source may stand anywhere.
      {{"a.torrent", "-seed", "-upload-limit", "1", "-o", "/d"},
       HelperArgs{"/d", 1, std::nullopt, true, "a.torrent"}},
      {{}, std::nullopt},
      {{"-o", "/d", "-upload-limit", "0"}, std::nullopt},         // no source
      {{"-o", "/d", "magnet:?xt=x"}, std::nullopt},               // no upload limit
      {{"-upload-limit", "0", "magnet:?xt=x"}, std::nullopt},     // no folder
      {{"-o", "/d", "-upload-limit", "-1", "s"}, std::nullopt},   // negative
      {{"-o", "/d", "-upload-limit", "1.5", "s"}, std::nullopt},  // not an integer
      {{"-o", "/d", "-upload-limit", "12k", "s"}, std::nullopt},  // trailing garbage
      {{"-o", "/d", "-upload-limit", "0", "-download-limit", "s"}, std::nullopt},
      {{"-o", "/d", "-upload-limit", "0", "-verbose", "s"}, std::nullopt},  // unknown flag
      {{"-o", "/d", "-upload-limit", "0", "s1", "s2"}, std::nullopt},       // two sources
      {{"-o", "", "-upload-limit", "0", "s"}, std::nullopt},
      {{"-o", "/d", "-upload-limit"}, std::nullopt},
      // The documented flags only: what else the bridge says comes in the environment.
      {{"-o", "/d", "-upload-limit", "0", "-name", "Photos (1)", "s"}, std::nullopt},
      {{"-o", "/d", "-upload-limit", "0", "-parent-pid", "4711", "s"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += "[" + a + "]";
    EXPECT_EQ(parseArgs(c.argv), c.expected) << joined;
  }
}

TEST(HelperArgs, EnvironmentTable) {
  struct Case {
    const char* pid;
    const char* name;
    const char* resume;
    HelperEnvironment expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {}},
      {"4711",
       "Photos (1)",
       "/data/torrents/x.resume",
       {4711, "Photos (1)", "/data/torrents/x.resume"}},
      // Unusable values count as none: the helper runs as if it had not been told.
      {"0", "../x", "relative/x.resume", {}},
      {"x", "..", "", {}},
      {"-3", ".", nullptr, {}},
      {"12k", "a/b", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* n) -> const char* {
      std::string_view v(n);
      if (v == "ZELTO_TORRENT_PARENT_PID") return c.pid;
      if (v == "ZELTO_TORRENT_NAME") return c.name;
      if (v == "ZELTO_TORRENT_RESUME") return c.resume;
      return nullptr;
    };
    EXPECT_EQ(readEnvironment(lookup), c.expected) << (c.pid ? c.pid : "-");
  }
}

// Checks how sessionSettings turns parsed arguments into libtorrent settings, with the loopback
// switch passed in by hand, so no session is started and no environment is read here.
TEST(HelperSettings, LimitsAndNetworkTable) {
  struct Case {
    const char* name;
    HelperArgs args;
    bool loopback;
    // Both rates are in bytes per second while the arguments count in units of 1024: 64 becomes
    // 65536 and 250 becomes 256000.
    int upload, download, unchokeSlots, allowedFast;
    bool lan;  // DHT, LSD, UPnP, NAT-PMP
  };
  // Taken from a fresh settings_pack instead of written as numbers, so rows that expect these two
  // settings untouched hold whatever defaults the linked libtorrent has.
  const int defUnchoke = S().get_int(S::unchoke_slots_limit);
  const int defFast = S().get_int(S::allowed_fast_set_size);
  const Case cases[] = {
      // 0 must mean "never uploads", not libtorrent's "unlimited".
      {"no upload", {"/d", 0, std::nullopt, false, "s"}, false, 0, 0, 0, 0, true},
      {"64 KB/s", {"/d", 64, std::nullopt, true, "s"}, false, 65536, 0, defUnchoke, defFast, true},
      {"download limit",
       {"/d", 8, 250, false, "s"},
       false,
       8192,
       256000,
       defUnchoke,
       defFast,
       true},
      {"download limit 0 is none",
       {"/d", 8, 0, false, "s"},
       false,
       8192,
       0,
       defUnchoke,
       defFast,
       true},
      {"huge limit saturates",
       {"/d", int64_t{1} << 40, std::nullopt, false, "s"},
       false,
       (INT_MAX / 1024) * 1024,
       0,
       defUnchoke,
       defFast,
       true},
      {"loopback", {"/d", 1, std::nullopt, false, "s"}, true, 1024, 0, defUnchoke, defFast, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S s = sessionSettings(c.args, c.loopback);
    // The settings are ints, so the product has to be capped before it overflows. A limit of 2^40
    // would give 2^50 bytes; the expected cap is the largest multiple of 1024 an int holds,
    // 2147482624.
    EXPECT_EQ(s.get_int(S::upload_rate_limit), c.upload);
    EXPECT_EQ(s.get_int(S::download_rate_limit), c.download);
    // A rate of 0 alone does not stop uploads in libtorrent. With no unchoke slots no peer is
    // unchoked, and with an empty allowed-fast set no piece may be requested by a peer that is
    // still choked, so the first row needs both at 0.
    EXPECT_EQ(s.get_int(S::unchoke_slots_limit), c.unchokeSlots);
    EXPECT_EQ(s.get_int(S::allowed_fast_set_size), c.allowedFast);
    for (int key : {S::enable_dht, S::enable_lsd, S::enable_upnp, S::enable_natpmp}) {
      EXPECT_EQ(s.get_bool(key), c.lan) << lt::name_for_setting(key);
    }
    if (c.loopback) {
      // Port 0 lets the system pick a free port, so several helpers and peers can run on one
      // machine at the same time.
      EXPECT_EQ(s.get_str(S::listen_interfaces), "127.0.0.1:0");
      EXPECT_TRUE(s.get_bool(S::allow_multiple_connections_per_ip));
    } else {
      EXPECT_EQ(s.get_str(S::listen_interfaces), S().get_str(S::listen_interfaces));
    }
  }
}

// Parses what reportLine wrote instead of comparing text, so the order of members and the format
// of numbers stay free. A name that is empty or holds a slash must leave the member out
// altogether, not send it empty.
TEST(HelperOutput, EveryLineCarriesEveryMemberAndOnlyAUsableName) {
  struct Case {
    std::string name;
    bool named;
  };
  const Case cases[] = {{"movie.mkv", true}, {"", false}, {"a/b", false}};
  for (const auto& c : cases) {
    Report r;
    r.name = c.name;
    r.total = 10;
    r.completed = 4;
    r.peers = 2;
    r.seeds = 1;
    r.rate = 1.5;
    r.upload = 0.5;
    r.uploaded = 7;
    std::string line = reportLine(r);
    ASSERT_EQ(line.back(), '\n');
    // A reader splits the output at line feeds, so the only one in the text must be its last
    // character.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto j = nlohmann::json::parse(line);
    for (const char* m :
         {"type", "total", "completed", "peers", "seeds", "rate", "upload", "uploaded"}) {
      EXPECT_TRUE(j.contains(m)) << m;
    }
    EXPECT_EQ(j["type"], "progress");
    EXPECT_EQ(j["uploaded"], 7);
    EXPECT_EQ(j.contains("name"), c.named) << c.name;
  }
  // Names that are not valid UTF-8 still give a parsable line.
  Report bad;
  // The byte 0xff occurs nowhere in valid UTF-8, and the JSON library's dump throws on it by
  // default, so reportLine has to deal with such names itself.
  bad.name = "a\xff";
  EXPECT_NO_THROW(nlohmann::json::parse(reportLine(bad)));
  auto e = nlohmann::json::parse(errorLine("disk full"));
  // Comparing whole objects also rules out extra members: an error line carries no progress
  // numbers.
  EXPECT_EQ(e, (nlohmann::json{{"type", "error"}, {"error", "disk full"}}));
}

TEST(HelperSource, MagnetSchemeInAnyCase) {
  EXPECT_EQ(normalisedMagnet("MAGNET:?xt=urn:btih:AB"), "magnet:?xt=urn:btih:AB");
  EXPECT_EQ(normalisedMagnet("Magnet:?x"), "magnet:?x");
  EXPECT_EQ(normalisedMagnet("/tmp/magnet.torrent"), std::nullopt);
  EXPECT_EQ(normalisedMagnet("magnet"), std::nullopt);
}

TEST(HelperSource, MagnetHashesTable) {
  // The two spellings of a 20-byte hash: 40 hex digits of 4 bits or 32 base32 characters of 5
  // bits, 160 bits either way.
  const std::string hex(40, 'a'), base32 = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";
  struct Case {
    std::string magnet;
    bool valid;
  };
  const Case cases[] = {
      {"magnet:?xt=urn:btih:" + hex, true},
      {"magnet:?xt=urn:btih:" + base32 + "&dn=x", true},
      {"magnet:?dn=x&xt=URN:BTIH:" + std::string(32, 'a'), true},
      {"magnet:?xt=urn:btih:" + std::string(32, '1'), false},  // 0, 1, 8, 9 are no base32
      {"magnet:?xt=urn:btih:" + std::string(39, 'a'), false},
      {"magnet:?xt=urn:btih:" + std::string(40, 'g'), false},
      {"magnet:?xt=urn:btih:" + hex + "&xt=urn:btih:x", false},
      {"magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), true},  // left to libtorrent
  };
  for (const auto& c : cases) {
    // magnetHashError gives a value only for a bad hash, hence the negation. One bad hash is
    // enough to refuse a magnet, even after a good one.
    EXPECT_EQ(!magnetHashError(c.magnet), c.valid) << c.magnet;
  }
}

TEST(HelperDisk, ErrorTextsSayWhatFailedOnWhichFile) {
  using lt::operation_t;
  struct Case {
    operation_t op;
    std::string file;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {operation_t::file_write, "a/b.bin", EFAULT,
       "writing a/b.bin failed: the disk is full or cannot store the file"},
      {operation_t::file_read, "x", ENOSPC, "reading x failed: No space left on device"},
      {operation_t::file_open, "x", EACCES, "opening x failed: Permission denied"},
      {operation_t::unknown, "", EIO, "accessing failed: Input/output error"},
  };
  for (const auto& c : cases) {
    // The text is built from operation, file and reason. EFAULT on a write gets its own wording
    // instead of the system's message, the other rows keep that message, and an empty file name
    // drops out without leaving a double space.
    EXPECT_EQ(diskErrorText(c.op, c.file, lt::error_code(c.err, lt::system_category())), c.text);
  }
}

TEST(HelperNames, FirstFreeNameNumbersFilesBeforeTheExtensionAndFoldersAtTheEnd) {
  std::set<std::string> taken = {"report.odt", "report (1).odt", "v1.2", "Photos"};
  // Stands in for a look at the disk, so the numbering is tested without creating files.
  auto isFree = [&](const std::string& n) { return !taken.count(n); };
  // Number 1 is taken as well, so the count has to go on to 2.
  EXPECT_EQ(firstFreeName("report.odt", true, isFree), "report (2).odt");
  // The flag says whether the name is a file's. For a folder the ".2" is no extension, so the
  // number goes after it and not into "v (1).2".
  EXPECT_EQ(firstFreeName("v1.2", false, isFree), "v1.2 (1)");
  EXPECT_EQ(firstFreeName("Photos", false, isFree), "Photos (1)");
  EXPECT_EQ(firstFreeName("new.bin", true, isFree), "new.bin");
  // With no name ever free the search must give up with an empty result instead of counting on
  // forever.
  EXPECT_EQ(firstFreeName("x", true, [](const std::string&) { return false; }), std::nullopt);
  // A long name is cut at a character boundary to leave room for the number.
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "\xc3\xa9";
  auto cut = firstFreeName(longName, false, [&](const std::string& n) { return n != longName; });
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 255u);
  EXPECT_TRUE(cut->ends_with("\xc3\xa9 (1)"));
}
