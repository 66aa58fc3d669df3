#include "main/metrics/collectors/filefd.h"

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/filefd/") + name + "/sys/fs/file-nr";
}

TEST(ReadFilefd, TakesTheFirstAndThirdNumber) {
  const auto got = ReadFilefd(fixture("plain"));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Allocated, 899u);
  EXPECT_EQ((*got)->Maximum, 9223372036854775807u);
  EXPECT_EQ(ReadFilefd(fixture("absent")).value(), std::nullopt);
}

TEST(ReadFilefd, RefusesAnythingButThreeNumbers) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"two_numbers", ": not three numbers"},
      {"four_numbers", ": not three numbers"},
      {"not_number", R"(: parseUint: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadFilefd(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

}  // namespace
}  // namespace app::metrics
