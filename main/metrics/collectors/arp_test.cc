/*
 * Checks the ARP parser on fixture files, then the collector's output on a whole fixture tree. The
 * parser tests compare counts, order and error text; the collector test compares the written
 * families with their help lines removed.
 */
#include "main/metrics/collectors/arp.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/arp/") + name + "/proc/net/arp";
}

TEST(ReadArp, CountsEntriesPerDevice) {
  const auto devices = ReadArp(fixture("two_devices"));
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Device, "eth0");
  EXPECT_EQ((*devices)[0].Entries, 2u);  // the incomplete entry counts too
  EXPECT_EQ((*devices)[1].Device, "wlan0");
  EXPECT_EQ((*devices)[1].Entries, 1u);

  // A table without entries and a missing file are both an empty result, not an error.
  EXPECT_TRUE(ReadArp(fixture("header_only")).value().empty());
  EXPECT_TRUE(ReadArp(fixture("absent")).value().empty());
}

TEST(ReadArp, RefusesALineWithoutSixColumns) {
  const auto devices = ReadArp(fixture("five_columns"));
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message, fixture("five_columns") + " line 3: 5 columns, not 6");
}

TEST(ArpCollector, WritesEntriesPerDevice) {
  const auto got =
      testing::RunCollector(FindCollector("arp")->collect, testing::Tree("arp", "two_devices"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_arp_entries gauge
node_arp_entries{device="eth0"} 2
node_arp_entries{device="wlan0"} 1
)");
}

}  // namespace
}  // namespace app::metrics
