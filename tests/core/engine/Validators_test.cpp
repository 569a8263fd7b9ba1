/*
 * Checks that an ETag or Last-Modified date is kept only when strong, using a table of replies,
 * and that comparing two sets of validators goes by ETag first and by date when a side has no
 * ETag.
 */
#include "engine/Validators.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(Validators, OnlyStrongOnesCount) {
  // Each dated row is measured against 08:49:37: a Last-Modified of 08:49:36 is kept, while
  // 08:49:37 and 08:49:38 are dropped, since a file could change again within the second of the
  // reply.
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* what;
    std::optional<std::string> etag, lastModified, date;
    // An empty value here means that neither validator survives.
    Validators strong;
  };
  const Case cases[] = {
      {"strong ETag", "\"a\"", std::nullopt, std::nullopt, {"\"a\"", std::nullopt}},
      {"weak ETag", "W/\"a\"", std::nullopt, date, {}},
      {"empty ETag", "", std::nullopt, date, {}},
      {"modified a second before the reply",
       std::nullopt,
       "Sun, 06 Nov 1994 08:49:36 GMT",
       date,
       {std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT"}},
      {"in the obsolete forms",
       std::nullopt,
       "Sunday, 06-Nov-94 08:49:36 GMT",
       "Sun Nov  6 08:49:37 1994",
       {std::nullopt, "Sunday, 06-Nov-94 08:49:36 GMT"}},
      {"modified in the second of the reply", std::nullopt, date, date, {}},
      {"modified after the reply", std::nullopt, "Sun, 06 Nov 1994 08:49:38 GMT", date, {}},
      {"no Date to tell", std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT", std::nullopt, {}},
      {"a date that does not read", std::nullopt, "yesterday", date, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Validators::strong(c.etag, c.lastModified, c.date), c.strong) << c.what;
  }
}

TEST(Validators, TheETagDecidesThenTheDate) {
  const Validators etagA{"\"a\"", "d1"}, etagB{"\"b\"", "d1"}, dateOnly1{std::nullopt, "d1"},
      dateOnly2{std::nullopt, "d2"}, none{};
  EXPECT_EQ(compare(etagA, etagA), Agreement::same);
  EXPECT_EQ(compare(etagA, etagB), Agreement::differ);  // the same date does not help
  EXPECT_EQ(difference(etagA, etagB), "ETag");
  // One side has no ETag, so the equal dates decide.
  EXPECT_EQ(compare(etagA, dateOnly1), Agreement::same);
  EXPECT_EQ(compare(dateOnly1, dateOnly2), Agreement::differ);
  EXPECT_EQ(difference(dateOnly1, dateOnly2), "Last-Modified date");
  EXPECT_EQ(compare(etagA, none), Agreement::unknown);
  // Both sides carry a validator, but not of the same kind, so nothing can be compared.
  EXPECT_EQ(compare({"\"a\"", std::nullopt}, dateOnly1), Agreement::unknown);
}

}  // namespace
}  // namespace zelto
