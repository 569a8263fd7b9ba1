/*
 * Checks the text ByteFormat makes from byte counts, rates and durations. Tables pair inputs with
 * wanted strings, and expectTables runs them in the starting locale and again with comma-decimal
 * settings in force. A sweep compares the decimals with printf, which needs the C locale, so the
 * locale test has to put the process-wide settings back.
 */
#include "base/ByteFormat.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace zelto {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct SizeCase {
  int64_t in;
  const char* want;
};
const SizeCase sizeCases[] = {
    {0, "0 B"},
    {1023, "1023 B"},
    {-1, "-1 B"},
    {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
    {1024, "1.00 KB"},
    {1152, "1.12 KB"},  // 1.125: "%.2f" rounds the tie to even
    {1178, "1.15 KB"},
    {1536, "1.50 KB"},
    {1048575, "1024.00 KB"},
    {1048576, "1.00 MB"},
    {int64_t{1} << 40, "1.00 TB"},
    {int64_t{1} << 50, "1024.00 TB"},
    {std::numeric_limits<int64_t>::max(), "8388608.00 TB"},
};

struct DoubleCase {
  double in;
  const char* want;
};
const DoubleCase rateCases[] = {
    {0, "0.00 B/s"},     {512, "512.00 B/s"},      {1023.999, "1024.00 B/s"},
    {1024, "1.00 KB/s"}, {10485760, "10.00 MB/s"}, {std::ldexp(1.0, 40), "1024.00 GB/s"},
    {-5, "-5.00 B/s"},   {0.005, "0.01 B/s"},      {nan, "nan B/s"},
    {inf, "inf GB/s"},
};
// Seconds are rounded before they are split, so 3599.5 becomes 3600 and prints as 1h00m. The sign
// is tested before rounding, so -0.4 gives "--" while -0.0 counts as zero. Hours do not roll over
// into days, and 1e300 is capped at the largest int64_t number of seconds.
const DoubleCase durationCases[] = {
    {0, "0s"},          {59.4, "59s"},
    {59.5, "1m00s"},    {61, "1m01s"},
    {3599.4, "59m59s"}, {3599.5, "1h00m"},
    {3661, "1h01m"},    {90061, "25h01m"},
    {-0.0, "0s"},       {-0.4, "--"},
    {nan, "--"},        {inf, "--"},
    {-inf, "--"},       {1e300, "2562047788015215h30m"},
};

void expectTables() {
  for (const auto& c : sizeCases) EXPECT_EQ(ByteFormat::size(c.in), c.want) << c.in;
  for (const auto& c : rateCases) EXPECT_EQ(ByteFormat::rate(c.in), c.want) << c.in;
  for (const auto& c : durationCases) EXPECT_EQ(ByteFormat::duration(c.in), c.want) << c.in;
}

TEST(ByteFormat, Tables) {
  expectTables();
}

// The two decimals must match "%.2f" of the C locale everywhere, ties included.
TEST(ByteFormat, RoundsExactlyLikePrintf) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // 7 shares no factor with 1024, so the sweep meets every fraction of a KB, including ties such
  // as .125.
  for (int64_t bytes = 1024; bytes < 1024 * 1024; bytes += 7) {
    char want[64];
    std::snprintf(want, sizeof want, "%.2f KB", static_cast<double>(bytes) / 1024.0);
    ASSERT_EQ(ByteFormat::size(bytes), want) << bytes;
  }
  // 1/16 is exact in binary, so adding it up brings in no error.
  for (double r = 0; r < 1024; r += 0.0625) {
    char want[64];
    std::snprintf(want, sizeof want, "%.2f B/s", r);
    ASSERT_EQ(ByteFormat::rate(r), want) << r;
  }
}

struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// Makes a comma-decimal C locale available: an installed one, else one compiled into a
// temporary folder with localedef (no root needed).
bool setCommaCLocale(std::filesystem::path& compiled) {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"}) {
    if (std::setlocale(LC_ALL, name)) return true;
  }
  char tmpl[] = "/tmp/zelto-locale-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  compiled = tmpl;
  // glibc looks under LOCPATH for a folder with the locale's name, so this last component must
  // equal the name given to setlocale below.
  std::string out = (compiled / "de_DE.UTF-8").string();
  const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, "localedef", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  setenv("LOCPATH", compiled.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(ByteFormat, IgnoresACommaDecimalLocale) {
  std::filesystem::path compiled;
  bool cLocale = setCommaCLocale(compiled);
  // The locale object owns the new facet. A locale built this way has no name, so making it global
  // leaves the C locale set above in force.
  std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  if (cLocale) {
    EXPECT_STREQ(probe, "1,50") << "the comma locale did not take effect";
  }

  expectTables();

  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  if (!compiled.empty()) std::filesystem::remove_all(compiled);
  // GTEST_SKIP returns from the test, so it must come after the clean-up.
  if (!cLocale) GTEST_SKIP() << "no comma-decimal C locale; checked under the C++ facet only";
}

}  // namespace
}  // namespace zelto
