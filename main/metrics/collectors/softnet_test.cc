/*
 * Checks that softnet lines are read as hexadecimal, that broken lines are reported with their
 * number, and that the collector labels records by position. The same three-CPU fixture serves the
 * parsing test and the output test, so the numbers in one can be traced in the other.
 */
#include "main/metrics/collectors/softnet.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/softnet/") + name + "/proc/net/softnet_stat";
}

TEST(ReadSoftnet, OneRecordPerLine) {
  const auto cpus = ReadSoftnet(fixture("three_cpus"));
  ASSERT_TRUE(cpus) << cpus.error().message;
  ASSERT_EQ(cpus->size(), 3u);
  EXPECT_EQ((*cpus)[0].Processed, 0xbad4u);
  EXPECT_EQ((*cpus)[0].TimeSqueezed, 1u);
  EXPECT_EQ((*cpus)[1].Dropped, 2u);
  // The largest 32-bit value, ffffffff in hexadecimal, must come through without turning negative
  // or being cut.
  EXPECT_EQ((*cpus)[2].Processed, 4294967295u);
  EXPECT_EQ((*cpus)[2].TimeSqueezed, 10u);
  EXPECT_TRUE(ReadSoftnet(fixture("absent")).value().empty());
}

// In "short_line" the first line parses and the second fails; the result is then an error, not the
// one good record.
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

TEST(SoftnetCollector, LabelsEachLineWithItsNumber) {
  const auto got = testing::RunCollector(FindCollector("softnet")->collect,
                                         testing::Tree("softnet", "three_cpus"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // The output is decimal: 0xbad4 from the parsing test appears here as 47828.
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_softnet_processed_total counter
node_softnet_processed_total{cpu="0"} 47828
node_softnet_processed_total{cpu="1"} 52870
node_softnet_processed_total{cpu="2"} 4294967295
# TYPE node_softnet_dropped_total counter
node_softnet_dropped_total{cpu="0"} 0
node_softnet_dropped_total{cpu="1"} 2
node_softnet_dropped_total{cpu="2"} 0
# TYPE node_softnet_times_squeezed_total counter
node_softnet_times_squeezed_total{cpu="0"} 1
node_softnet_times_squeezed_total{cpu="1"} 0
node_softnet_times_squeezed_total{cpu="2"} 10
)");
}

}  // namespace
}  // namespace app::metrics
