/*
 * Checks the two guards that keep file names inside a folder: appendComponent accepts a single
 * plain name, and isStrictlyInside compares whole paths.
 */
#include "platform/SafePath.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(SafePath, AppendComponentRefusesWhatLeavesTheFolder) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside "a\0b"; as a char pointer it would end early and become the
  // valid name "a".
  for (std::string bad : {""s, "."s, ".."s, "/etc/passwd"s, "../x"s, "a/b"s, "a\0b"s}) {
    EXPECT_FALSE(appendComponent("/d", bad)) << bad;
  }
  // Only the exact name ".." is refused, not names that begin with it.
  EXPECT_EQ(appendComponent("/d", "..x"), std::filesystem::path("/d/..x"));
  EXPECT_EQ(appendComponent("/d", " name (1).zip"), std::filesystem::path("/d/ name (1).zip"));
}

TEST(SafePath, StrictlyInside) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  };
  // Dots are resolved before comparing, so "/d/../e/f" counts as "/e/f". Whole components must
  // match: "/dd/f" is not in "/d", nor is "/d" inside itself.
  for (const Case& c : std::initializer_list<Case>{{"/d/f", "/d", true},
                                                   {"/d/a/../f", "/d", true},
                                                   {"/d", "/d", false},
                                                   {"/d/", "/d", false},
                                                   {"/", "/d", false},
                                                   {"/d/../e/f", "/d", false},
                                                   {"/dd/f", "/d", false},
                                                   {"/d/.", "/d", false},
                                                   {"d/f", "/d", false},
                                                   {"/d/sub/f", "/d/", true},
                                                   {"", "/d", false}}) {
    EXPECT_EQ(isStrictlyInside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
  }
}

}  // namespace
}  // namespace zelto
