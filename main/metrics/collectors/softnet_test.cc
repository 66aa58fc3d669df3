#include "main/metrics/collectors/softnet.h"

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/softnet/") + name + "/net/softnet_stat";
}

TEST(ReadSoftnet, OneRecordPerLine) {
  const auto cpus = ReadSoftnet(fixture("three_cpus"));
  ASSERT_TRUE(cpus) << cpus.error().message;
  ASSERT_EQ(cpus->size(), 3u);
  EXPECT_EQ((*cpus)[0].Processed, 0xbad4u);
  EXPECT_EQ((*cpus)[0].TimeSqueezed, 1u);
  EXPECT_EQ((*cpus)[1].Dropped, 2u);
  EXPECT_EQ((*cpus)[2].Processed, 4294967295u);
  EXPECT_EQ((*cpus)[2].TimeSqueezed, 10u);
  EXPECT_TRUE(ReadSoftnet(fixture("absent")).value().empty());
}

TEST(ReadSoftnet, MalformedLinesFail) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"short_line", " line 2: fewer than 3 columns"},
      {"bad_hex", R"( line 1: parseHex: parsing "0000g000": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadSoftnet(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

}  // namespace
}  // namespace app::metrics
