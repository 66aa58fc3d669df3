#include "internal/common/testing/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace common::testing {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

// The checks built on this reader compare numbers as written and count members, so neither may
// be normalised away.
TEST(ParseJson, KeepsNumberTextAndEveryMember) {
  const auto json = ParseJson(R"( {"a":1.50,"b":[-0,1e+21,18446744073709551615],"a":"x\u00e9"} )");
  ASSERT_TRUE(json.has_value());
  ASSERT_EQ(json->kind, Json::Kind::kObject);
  ASSERT_EQ(json->keys.size(), 3u);
  EXPECT_EQ(json->keys[2], "a");
  EXPECT_EQ(json->Member("a")->text, "1.50");
  EXPECT_EQ(json->values[2].text, "x\xc3\xa9");
  const Json* b = json->Member("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->items.size(), 3u);
  EXPECT_EQ(b->items[0].text, "-0");
  EXPECT_EQ(b->items[1].text, "1e+21");
  EXPECT_EQ(b->items[2].text, "18446744073709551615");
}

TEST(ParseJson, RefusesWhatIsNotOneStrictDocument) {
  const char* const cases[] = {
      "",       "{}{}", "[1,]",         "{\"a\":1,}",       "// c\n1",
      "[01]",   "[1.]", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\\ud800\"",
      "\"\t\"", "nul",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c)));
    EXPECT_FALSE(ParseJson(c).has_value());
  }
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace common::testing
