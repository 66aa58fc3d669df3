/*
 * Covers the parser's accepted, absent and refused inputs, then the collector's text, each from a
 * fixture file.
 */
#include "main/metrics/collectors/filefd.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/filefd/") + name + "/proc/sys/fs/file-nr";
}

TEST(ReadFilefd, TakesTheFirstAndThirdNumber) {
  // The maximum is 2^63 - 1, the largest signed 64-bit value, and must survive parsing unchanged.
  EXPECT_EQ(ReadFilefd(fixture("plain")).value(),
            std::optional<Filefd>(Filefd{899, 9223372036854775807u}));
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
  // Each message must start with the fixture's path, so the expected text is built from the same
  // helper that supplied the input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadFilefd(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

// A double cannot hold 9223372036854775807 and would round it up to 9223372036854775808, so this
// fails if the value passes through floating point on its way out.
TEST(FilefdCollector, WritesTheMaximumExactly) {
  const auto got =
      testing::RunCollector(FindCollector("filefd")->collect, testing::Tree("filefd", "plain"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_filefd_allocated gauge
node_filefd_allocated 899
# TYPE node_filefd_maximum gauge
node_filefd_maximum 9223372036854775807
)");
}

}  // namespace
}  // namespace app::metrics
