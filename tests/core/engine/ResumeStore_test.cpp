/*
 * Covers the life of a resume record: which segment lists are valid, how a record is judged
 * against a fresh probe and the part file, and how it is loaded, saved, claimed and removed.
 * Loading checks the form of the JSON, while validate() decides whether the bytes on disk can be
 * reused. The tests that touch files share a fixture that gives each of them its own temporary
 * folder. A recurring rule is that bad input or a failing disk operation leads to a plain "no
 * record" or no effect, not to an exception.
 */
#include "engine/ResumeStore.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Seg = ResumeRecord::Seg;
// The extremes of int64_t serve to show that computing end + 1 or a length does not overflow.
constexpr int64_t max64 = std::numeric_limits<int64_t>::max();
constexpr int64_t min64 = std::numeric_limits<int64_t>::min();

class ResumeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, not a pointer to a literal, because mkdtemp replaces the X
    // characters in place.
    char tmpl[] = "/tmp/zelto-resume-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // dir.
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  static void put(const fs::path& p, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes can be read back as
    // soon as put() returns. Existing content is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir;
};

// A valid list covers 0 to total - 1 exactly once, in any order. Each current lies between start
// and end + 1, where end + 1 means complete: for 100 to 199, a current of 200 is accepted and 201
// would not be.
TEST(ResumePartition, Tiling) {
  struct Case {
    const char* what;
    std::vector<Seg> segs;
    int64_t total;
    bool valid;
  };
  // The rows near the limits matter most. With an end of max64, end + 1 is not representable, so
  // that range is refused; the largest file that works ends at max64 - 1 and has a current and a
  // total of max64.
  const Case cases[] = {
      {"two ranges", {{0, 99, 50}, {100, 199, 200}}, 200, true},
      {"out of order", {{100, 199, 200}, {0, 99, 50}}, 200, true},
      {"one byte", {{0, 0, 1}}, 1, true},
      {"short of the total", {{0, 99, 50}, {100, 198, 100}}, 200, false},
      {"past the total", {{0, 99, 50}, {100, 200, 100}}, 200, false},
      {"overlap", {{0, 99, 0}, {50, 199, 50}}, 200, false},
      {"gap", {{0, 89, 0}, {100, 199, 100}}, 200, false},
      {"equal starts", {{0, 99, 0}, {0, 199, 0}}, 200, false},
      {"not from zero", {{1, 199, 1}}, 200, false},
      {"complete range", {{0, 99, 100}, {100, 199, 150}}, 200, true},
      {"current two past the end", {{0, 99, 101}, {100, 199, 150}}, 200, false},
      {"current below start", {{0, 99, 0}, {100, 199, 99}}, 200, false},
      {"end before start", {{0, 99, 0}, {100, 99, 100}, {100, 199, 100}}, 200, false},
      {"no ranges", {}, 200, false},
      {"zero total", {{0, 0, 0}}, 0, false},
      {"negative total", {{0, 0, 0}}, -1, false},
      {"negative start", {{-100, 99, 0}}, 100, false},
      {"minimum start", {{min64, 99, min64}}, 100, false},
      {"maximum end", {{0, max64, 0}}, max64, false},
      {"maximum end and current", {{0, max64, max64}}, max64, false},
      {"largest file", {{0, max64 - 1, max64}}, max64, true},
      {"maximum current", {{0, 99, max64}}, 100, false},
      {"minimum end", {{0, min64, 0}}, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResumeStore::isValidPartition(c.segs, c.total), c.valid) << c.what;
  }
}

TEST_F(ResumeStoreTest, Validation) {
  const Url original = *Url::parse("http://example.com/file.bin");
  const Url final = *Url::parse("http://cdn.example.com/x/file.bin");
  // A record that fits the probe result below in URL, size and ETag. The second segment is
  // complete, as its current is 200, one past its end.
  ResumeRecord base{2,        original.text(), 200,
                    "\"v1\"", std::nullopt,    {{0, 99, 50}, {100, 199, 200}}};
  RemoteInfo info;
  info.originalURL = original;
  info.finalURL = final;
  info.totalSize = 200;
  info.acceptsRanges = true;
  info.etag = "\"v1\"";

  struct Case {
    const char* what;
    // Alters copies of the record and the probe result, so the rows do not affect each other. A
    // plain function pointer suffices because the lambdas capture nothing.
    void (*change)(ResumeRecord&, RemoteInfo&);
    // The length given to the part file; a negative value means that no file is created.
    int64_t partSize;
    ResumeFit fit;
  };
  // The three verdicts. A conflict in size, ranges, tiling, URL or part file length rules resuming
  // out. If only the validators fail to confirm that the file is unchanged, the answer is to
  // compare bytes rather than to discard them.
  const ResumeFit no = ResumeFit::unusable, yes = ResumeFit::resume, ask = ResumeFit::askTheBytes;
  const Case cases[] = {
      {"matching", [](ResumeRecord&, RemoteInfo&) {}, 200, yes},
      {"short part file", [](ResumeRecord&, RemoteInfo&) {}, 150, no},
      {"long part file", [](ResumeRecord&, RemoteInfo&) {}, 201, no},
      {"server size changed", [](ResumeRecord&, RemoteInfo& i) { i.totalSize = 300; }, 200, no},
      {"size unknown", [](ResumeRecord&, RemoteInfo& i) { i.totalSize.reset(); }, 200, no},
      {"no ranges", [](ResumeRecord&, RemoteInfo& i) { i.acceptsRanges = false; }, 200, no},
      {"bad tiling", [](ResumeRecord& r, RemoteInfo&) { r.segments[1].end = 198; }, 200, no},
      {"redirected URL", [](ResumeRecord& r, RemoteInfo& i) { r.url = i.finalURL.text(); }, 200,
       yes},
      {"other URL", [](ResumeRecord& r, RemoteInfo&) { r.url = "http://example.com/other"; }, 200,
       no},
      {"URL case differs",
       [](ResumeRecord& r, RemoteInfo&) { r.url = "http://example.com/FILE.bin"; }, 200, no},
      {"new ETag", [](ResumeRecord&, RemoteInfo& i) { i.etag = "\"v2\""; }, 200, ask},
      {"new ETag, same Last-Modified",
       [](ResumeRecord& r, RemoteInfo& i) {
         i.etag = "\"v2\"";
         // When both sides have an ETag, the ETag decides: an equal Last-Modified does not
         // outweigh the changed one.
         r.lastModified = i.lastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
       },
       200, ask},
      {"record without ETag, same Last-Modified",
       [](ResumeRecord& r, RemoteInfo& i) {
         // With no ETag in the record there is nothing to compare with the server's, so an equal
         // Last-Modified is enough to resume.
         r.etag.reset();
         r.lastModified = i.lastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
       },
       200, yes},
      {"server without ETag, no Last-Modified",
       [](ResumeRecord&, RemoteInfo& i) { i.etag.reset(); }, 200, ask},
      {"Last-Modified differs",
       [](ResumeRecord& r, RemoteInfo& i) {
         r.etag.reset();
         r.lastModified = "a";
         i.lastModified = "b";
       },
       200, ask},
      {"no validators at all",
       [](ResumeRecord& r, RemoteInfo& i) {
         // Two absent validators do not count as a match, although two empty optionals compare
         // equal.
         r.etag.reset();
         i.etag.reset();
       },
       200, ask},
      {"missing part file", [](ResumeRecord&, RemoteInfo&) {}, -1, no},
  };
  fs::path part = dir / "file.bin.part";
  for (const auto& c : cases) {
    ResumeRecord r = base;
    RemoteInfo i = info;
    c.change(r, i);
    // Clears the file of the previous row; otherwise the row without a part file would find the
    // old one.
    fs::remove(part);
    // The comma expression first creates an empty file and then passes its path on, as resize_file
    // needs an existing file. The content is irrelevant here, only the length counts.
    if (c.partSize >= 0) fs::resize_file((put(part, ""), part), static_cast<uintmax_t>(c.partSize));
    EXPECT_EQ(ResumeStore::validate(r, i, part), c.fit) << c.what;
  }

  // A link or a folder at the part path is not a part file.
  fs::path real = dir / "real";
  // Has exactly the expected 200 bytes, so a check that followed the link would accept it. Only
  // the link itself can be the reason for the refusal.
  put(real, std::string(200, 'x'));
  fs::remove(part);
  fs::create_symlink(real, part);
  EXPECT_EQ(ResumeStore::validate(base, info, part), no);
  // Removes the link, not its target, and frees the name for the folder.
  fs::remove(part);
  fs::create_directory(part);
  EXPECT_EQ(ResumeStore::validate(base, info, part), no);
}

TEST_F(ResumeStoreTest, LoadTakesOnlyWellFormedRecords) {
  const std::string segs = R"("segments":[{"start":0,"end":99,"current":50}])";
  // Builds a record from the given members plus one well-formed segment, so that a row using it
  // fails because of its members.
  auto rec = [&](const std::string& members) { return "{" + members + "," + segs + "}"; };
  const std::string common = R"("url":"http://h/f","totalSize":100)";
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  };
  // Numbers must be JSON integers within range: 1e2 is refused although its value is whole, and so
  // is a segment end of int64 max. Null validators count as absent, unknown members are ignored,
  // and any integer passes as version. Missing segments are allowed, but segments of the wrong
  // type are not. The truncated row stops after 40 characters, in the middle of the "totalSize"
  // key.
  const Case cases[] = {
      {"version 2", rec(R"("version":2,)" + common), true},
      {"version 1", rec(R"("version":1,)" + common), true},
      {"any integer version", rec(R"("version":-9223372036854775808,)" + common), true},
      {"extra members", rec(R"("version":2,"x":[1,{"y":null}],)" + common), true},
      {"null validators", rec(R"("version":2,"etag":null,"lastModified":null,)" + common), true},
      {"no version", rec(common), false},
      {"fractional version", rec(R"("version":2.5,)" + common), false},
      {"string version", rec(R"("version":"2",)" + common), false},
      {"string total", rec(R"("version":2,"url":"http://h/f","totalSize":"100")"), false},
      {"fractional total", rec(R"("version":2,"url":"http://h/f","totalSize":100.5)"), false},
      {"integral float total", rec(R"("version":2,"url":"http://h/f","totalSize":1e2)"), false},
      {"negative total", rec(R"("version":2,"url":"http://h/f","totalSize":-100)"), false},
      {"total above int64",
       rec(R"("version":2,"url":"http://h/f","totalSize":9223372036854775808)"), false},
      {"total at uint64 max",
       rec(R"("version":2,"url":"http://h/f","totalSize":18446744073709551615)"), false},
      {"total beyond uint64",
       rec(R"("version":2,"url":"http://h/f","totalSize":18446744073709551616)"), false},
      {"huge exponent", rec(R"("version":2,"url":"http://h/f","totalSize":1e400)"), false},
      {"url not a string", rec(R"("version":2,"url":5,"totalSize":100)"), false},
      {"etag not a string", rec(R"("version":2,"etag":7,)" + common), false},
      {"no url", rec(R"("version":2,"totalSize":100)"), false},
      {"no segments: a claim record", R"({"version":2,"url":"http://h/f","totalSize":100})", true},
      {"claim record of unknown size", R"({"version":2,"url":"http://h/f"})", true},
      {"claim record with a string total", R"({"version":2,"url":"http://h/f","totalSize":"1"})",
       false},
      {"claim record without url", R"({"version":2,"totalSize":100})", false},
      {"segments not a list", R"({"version":2,)" + common + R"(,"segments":{}})", false},
      {"segment not an object", R"({"version":2,)" + common + R"(,"segments":[5]})", false},
      {"segment without current",
       R"({"version":2,)" + common + R"(,"segments":[{"start":0,"end":99}]})", false},
      {"negative start",
       R"({"version":2,)" + common + R"(,"segments":[{"start":-1,"end":99,"current":0}]})", false},
      {"fractional end",
       R"({"version":2,)" + common + R"(,"segments":[{"start":0,"end":99.5,"current":0}]})", false},
      {"string current",
       R"({"version":2,)" + common + R"(,"segments":[{"start":0,"end":99,"current":"0"}]})", false},
      {"end at int64 max",
       R"({"version":2,)" + common +
           R"(,"segments":[{"start":0,"end":9223372036854775807,"current":0}]})",
       false},
      {"unsigned end",
       R"({"version":2,)" + common +
           R"(,"segments":[{"start":0,"end":18446744073709551615,"current":0}]})",
       false},
      {"not JSON", "version 2", false},
      {"empty file", "", false},
      {"top-level list", "[1,2]", false},
      {"truncated", rec(R"("version":2,)" + common).substr(0, 40), false},
      {"invalid UTF-8", rec("\"version\":2,\"url\":\"http://h/\xff\",\"totalSize\":100"), false},
  };
  fs::path p = dir / "f.zelto";
  for (const auto& c : cases) {
    put(p, c.text);
    EXPECT_EQ(ResumeStore::load(p).has_value(), c.loads) << c.what << ": " << c.text;
  }
  EXPECT_FALSE(ResumeStore::load(dir / "missing.zelto"));
  // The path of an existing folder is refused like a missing file.
  EXPECT_FALSE(ResumeStore::load(dir));
  // Neither blocks on a FIFO nor follows a link to a well-formed record.
  put(dir / "real.zelto", rec(R"("version":2,)" + common));
  fs::create_symlink(dir / "real.zelto", dir / "link.zelto");
  // Nothing ever writes to this FIFO, so a loader that opened it in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo.zelto").c_str(), 0600), 0);
  EXPECT_FALSE(ResumeStore::load(dir / "link.zelto"));
  EXPECT_FALSE(ResumeStore::load(dir / "fifo.zelto"));

  // The segments are listed in descending order and the version is 1; both must come back as
  // stored, neither sorted nor upgraded. The missing ETag loads as an empty optional.
  put(p, R"({"version":1,"url":"http://h/f","totalSize":200,"lastModified":"lm",)"
         R"("segments":[{"start":100,"end":199,"current":200},{"start":0,"end":99,"current":0}]})");
  ResumeRecord want{1, "http://h/f", 200, std::nullopt, "lm", {{100, 199, 200}, {0, 99, 0}}};
  EXPECT_EQ(ResumeStore::load(p), want);
}

TEST_F(ResumeStoreTest, SaveIsCompactAtomicAndLeavesNoTemporaryFile) {
  fs::path p = dir / "movie ü.mkv.zelto";
  ResumeRecord r{2,
                 "http://example.com/m%C3%BC.mkv?a=1",
                 300,
                 "W/\"e\"",
                 "Tue, 2 Jan",
                 {{0, 99, 100}, {100, 199, 150}, {200, 299, 200}}};
  ResumeStore::save(r, p);
  EXPECT_EQ(ResumeStore::load(p), r);
  std::string text = read(p);
  // Dumping without an indent gives the compact form with sorted keys, so equality rules out extra
  // whitespace in the file.
  EXPECT_EQ(text, nlohmann::json::parse(text).dump()) << "not compact";
  EXPECT_EQ(nlohmann::json::parse(text).at("version"), 2);
  // The record is the only entry in the folder, so a temporary file used for writing is gone after
  // the save.
  EXPECT_EQ(entries(), std::vector<std::string>{p.filename().string()});

  // Saves over an existing record. The dropped ETag must vanish from the file, which shows that
  // the old content is replaced and not merged.
  ResumeRecord next = r;
  next.segments[1].current = 200;
  next.etag.reset();
  ResumeStore::save(next, p);
  EXPECT_EQ(ResumeStore::load(p), next);
  EXPECT_FALSE(nlohmann::json::parse(read(p)).contains("etag"));
  EXPECT_EQ(entries().size(), 1u);

  // Invalid UTF-8 must not make every later save throw.
  ResumeRecord bad = r;
  // By default the JSON library throws when it dumps a string that is not valid UTF-8. These bytes
  // can never be part of valid UTF-8, and the ETag below is a lead byte without its continuation.
  bad.url = "http://example.com/\xff\xfe";
  bad.etag = "\xc3";
  ResumeStore::save(bad, p);
  auto loaded = ResumeStore::load(p);
  ASSERT_TRUE(loaded);
  // The bad text is stored in an altered form, so the URL does not survive, but the progress in
  // the segments does.
  EXPECT_NE(loaded->url, bad.url);
  EXPECT_EQ(loaded->segments, bad.segments);
}

// Readers that require "segments" take it for no record; this one for a claim of the part file.
TEST_F(ResumeStoreTest, ClaimRecordVouchesForNoByte) {
  fs::path p = dir / "f.zelto";
  for (std::optional<int64_t> total : {std::optional<int64_t>(100), std::optional<int64_t>()}) {
    ResumeRecord claim = ResumeStore::claim("http://h/f", total, "\"e\"", std::nullopt);
    ResumeStore::save(claim, p);
    const std::string size = total ? R"("totalSize":100,)" : "";
    // The exact text shows that there is no "segments" key, and that an unknown total and an
    // absent Last-Modified are left out instead of being written as null.
    EXPECT_EQ(read(p), R"({"etag":"\"e\"",)" + size + R"("url":"http://h/f","version":2})");
    auto loaded = ResumeStore::load(p);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, claim);
    // The claim state has to survive the round trip, as it follows from the absence of segments in
    // the file.
    EXPECT_TRUE(loaded->isClaim());
  }
  // URL, size, ETag and part file length all agree with the last claim saved or with the file's
  // needs, so nothing but the claim itself stands in the way; it still must not lead to a resume.
  RemoteInfo info;
  info.originalURL = *Url::parse("http://h/f");
  info.finalURL = info.originalURL;
  info.totalSize = 100;
  info.acceptsRanges = true;
  info.etag = "\"e\"";
  put(dir / "f.part", std::string(100, 'x'));
  EXPECT_EQ(ResumeStore::validate(*ResumeStore::load(p), info, dir / "f.part"),
            ResumeFit::unusable);
}

TEST_F(ResumeStoreTest, SaveAndRemoveFailQuietly) {
  ResumeRecord r{2, "http://h/f", 100, "e", std::nullopt, {{0, 99, 0}}};
  // The parent folder does not exist. The save returns without throwing and does not create it.
  ResumeStore::save(r, dir / "missing" / "f.zelto");
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A target that cannot be replaced keeps its content, and the temporary file goes.
  fs::path folder = dir / "taken.zelto";
  fs::create_directory(folder);
  // The file inside matters for the removal at the end of the test: an empty folder could be
  // deleted by an ordinary remove call, a filled one cannot.
  put(folder / "inside", "x");
  ResumeStore::save(r, folder);
  EXPECT_TRUE(fs::is_directory(folder));
  // Looks for leftovers beside the target, where a temporary file of the failed save would show
  // up.
  EXPECT_EQ(entries(), std::vector<std::string>{"taken.zelto"});

  // The longest name naming allows still leaves room for the temporary file.
  fs::path longest = dir / (std::string(249, 'n') + ".zelto");
  ResumeStore::save(r, longest);
  EXPECT_EQ(ResumeStore::load(longest), r);

  ResumeStore::remove(longest);
  EXPECT_FALSE(fs::exists(longest));
  // Removing a record that does not exist is not an error.
  ResumeStore::remove(dir / "never-there.zelto");
  ResumeStore::remove(folder);
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace zelto
