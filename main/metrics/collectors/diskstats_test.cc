/*
 * Tests the diskstats collector on fixture trees and its line parser on strings. The collector
 * tests compare the complete output for a typical machine, the messages for malformed files, and
 * the empty result when the file is absent. The parser test covers what is easier to show on one
 * line: surplus columns, a blank line and a line that ends before the device name.
 */
#include "main/metrics/collectors/diskstats.h"

#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

// Goes through the registry, so the tests run the function registered under this name. The result
// is dereferenced at once, which requires that the name is registered.
Collect diskstats() {
  return FindCollector("diskstats")->collect;
}

// Partitions and loop devices left out as node exporter leaves them; sectors in bytes (discards
// stay sectors), milliseconds in seconds; the discard and flush counters only where the kernel
// writes them; a device listed twice once; identities from udev where it has a record.
TEST(DiskstatsCollector, WritesEveryCounterOfEveryKeptDevice) {
  const auto got = RunCollector(diskstats(), Tree("diskstats", "typical"));
  ASSERT_FALSE(got.error) << got.Why();
  // The counters of dm-0 are mostly their own column numbers, so a shifted column shows at once:
  // column 3 is 3 sectors, or 1536 bytes, column 7 gives 3584, column 8 gives 0.008 seconds, and
  // column 14 stays 14 because discards are not converted. The devices differ in length: vda and
  // dm-0 have 17 counters, sda 15 and sdb 11, so sda is missing from the flush families and sdb
  // from the discard ones too. Within each family the devices keep the order of the file.
  const std::string want = R"(# HELP node_disk_reads_completed_total Reads completed.
# TYPE node_disk_reads_completed_total counter
node_disk_reads_completed_total{device="vda"} 106923
node_disk_reads_completed_total{device="sda"} 5
node_disk_reads_completed_total{device="dm-0"} 1
node_disk_reads_completed_total{device="sdb"} 1
# HELP node_disk_reads_merged_total Adjacent reads merged into one.
# TYPE node_disk_reads_merged_total counter
node_disk_reads_merged_total{device="vda"} 15106
node_disk_reads_merged_total{device="sda"} 1
node_disk_reads_merged_total{device="dm-0"} 2
node_disk_reads_merged_total{device="sdb"} 2
# HELP node_disk_read_bytes_total Bytes read.
# TYPE node_disk_read_bytes_total counter
node_disk_read_bytes_total{device="vda"} 3202438144
node_disk_read_bytes_total{device="sda"} 8192
node_disk_read_bytes_total{device="dm-0"} 1536
node_disk_read_bytes_total{device="sdb"} 1536
# HELP node_disk_read_time_seconds_total Seconds spent on reads.
# TYPE node_disk_read_time_seconds_total counter
node_disk_read_time_seconds_total{device="vda"} 110.454
node_disk_read_time_seconds_total{device="sda"} 0.007
node_disk_read_time_seconds_total{device="dm-0"} 0.004
node_disk_read_time_seconds_total{device="sdb"} 0.004
# HELP node_disk_writes_completed_total Writes completed.
# TYPE node_disk_writes_completed_total counter
node_disk_writes_completed_total{device="vda"} 131740
node_disk_writes_completed_total{device="sda"} 3
node_disk_writes_completed_total{device="dm-0"} 5
node_disk_writes_completed_total{device="sdb"} 5
# HELP node_disk_writes_merged_total Adjacent writes merged into one.
# TYPE node_disk_writes_merged_total counter
node_disk_writes_merged_total{device="vda"} 54435
node_disk_writes_merged_total{device="sda"} 2
node_disk_writes_merged_total{device="dm-0"} 6
node_disk_writes_merged_total{device="sdb"} 6
# HELP node_disk_written_bytes_total Bytes written.
# TYPE node_disk_written_bytes_total counter
node_disk_written_bytes_total{device="vda"} 21953568768
node_disk_written_bytes_total{device="sda"} 12288
node_disk_written_bytes_total{device="dm-0"} 3584
node_disk_written_bytes_total{device="sdb"} 3584
# HELP node_disk_write_time_seconds_total Seconds spent on writes.
# TYPE node_disk_write_time_seconds_total counter
node_disk_write_time_seconds_total{device="vda"} 378.836
node_disk_write_time_seconds_total{device="sda"} 0.009
node_disk_write_time_seconds_total{device="dm-0"} 0.008
node_disk_write_time_seconds_total{device="sdb"} 0.008
# HELP node_disk_io_now Requests in flight.
# TYPE node_disk_io_now gauge
node_disk_io_now{device="vda"} 2
node_disk_io_now{device="sda"} 0
node_disk_io_now{device="dm-0"} 9
node_disk_io_now{device="sdb"} 0
# HELP node_disk_io_time_seconds_total Seconds with at least one request in flight.
# TYPE node_disk_io_time_seconds_total counter
node_disk_io_time_seconds_total{device="vda"} 76.78
node_disk_io_time_seconds_total{device="sda"} 0.012
node_disk_io_time_seconds_total{device="dm-0"} 0.01
node_disk_io_time_seconds_total{device="sdb"} 0.01
# HELP node_disk_io_time_weighted_seconds_total Seconds of requests in flight, summed over the requests (queue time).
# TYPE node_disk_io_time_weighted_seconds_total counter
node_disk_io_time_weighted_seconds_total{device="vda"} 511.376
node_disk_io_time_weighted_seconds_total{device="sda"} 0.016
node_disk_io_time_weighted_seconds_total{device="dm-0"} 0.011
node_disk_io_time_weighted_seconds_total{device="sdb"} 0.011
# HELP node_disk_discards_completed_total Discards completed.
# TYPE node_disk_discards_completed_total counter
node_disk_discards_completed_total{device="vda"} 68813
node_disk_discards_completed_total{device="sda"} 1
node_disk_discards_completed_total{device="dm-0"} 12
# HELP node_disk_discards_merged_total Adjacent discards merged into one.
# TYPE node_disk_discards_merged_total counter
node_disk_discards_merged_total{device="vda"} 147
node_disk_discards_merged_total{device="sda"} 0
node_disk_discards_merged_total{device="dm-0"} 13
# HELP node_disk_discarded_sectors_total Sectors discarded.
# TYPE node_disk_discarded_sectors_total counter
node_disk_discarded_sectors_total{device="vda"} 28959320
node_disk_discarded_sectors_total{device="sda"} 8
node_disk_discarded_sectors_total{device="dm-0"} 14
# HELP node_disk_discard_time_seconds_total Seconds spent on discards.
# TYPE node_disk_discard_time_seconds_total counter
node_disk_discard_time_seconds_total{device="vda"} 20.853
node_disk_discard_time_seconds_total{device="sda"} 0.003
node_disk_discard_time_seconds_total{device="dm-0"} 0.015
# HELP node_disk_flush_requests_total Flush requests completed.
# TYPE node_disk_flush_requests_total counter
node_disk_flush_requests_total{device="vda"} 7578
node_disk_flush_requests_total{device="dm-0"} 16
# HELP node_disk_flush_requests_time_seconds_total Seconds spent on flush requests.
# TYPE node_disk_flush_requests_time_seconds_total counter
node_disk_flush_requests_time_seconds_total{device="vda"} 1.231
node_disk_flush_requests_time_seconds_total{device="dm-0"} 0.017
# HELP node_disk_info The device's numbers and its identity from udev, always 1.
# TYPE node_disk_info gauge
node_disk_info{device="vda",major="254",minor="0",model="",path="pci-0000:00:05.0",revision="",serial="vd\\x20one",wwn=""} 1
node_disk_info{device="sda",major="8",minor="0",model="Samsung_SSD",path="",revision="2B6Q",serial="S3Z9NB0K",wwn="0x5002538e40a0b1c2"} 1
node_disk_info{device="dm-0",major="253",minor="0",model="",path="",revision="",serial="",wwn=""} 1
node_disk_info{device="sdb",major="8",minor="16",model="",path="",revision="",serial="",wwn=""} 1
# HELP node_disk_device_mapper_info The device-mapper names of the device from udev, always 1.
# TYPE node_disk_device_mapper_info gauge
node_disk_device_mapper_info{device="dm-0",lv_layer="",lv_name="root",name="vg0-root",uuid="LVM-abc",vg_name="vg0"} 1
# HELP node_disk_ata_rotation_rate_rpm Rotation rate of an ATA disk (0 for solid state), from udev.
# TYPE node_disk_ata_rotation_rate_rpm gauge
node_disk_ata_rotation_rate_rpm{device="sda"} 0
# HELP node_disk_ata_write_cache Whether an ATA disk has a write cache, from udev.
# TYPE node_disk_ata_write_cache gauge
node_disk_ata_write_cache{device="sda"} 1
# HELP node_disk_ata_write_cache_enabled Whether an ATA disk's write cache is on, from udev.
# TYPE node_disk_ata_write_cache_enabled gauge
node_disk_ata_write_cache_enabled{device="sda"} 1
)";
  // Comparing the whole text also pins what must be absent, such as a second sample for a repeated
  // device or a line for a filtered one. In the serial of vda the udev escape \x20 is passed on
  // undecoded, and its backslash is doubled as the text format requires in label values. The
  // rotation rate of sda shows that 0 is written as a value, while the devices without ID_ATA have
  // no line in the ATA families. The empty lv_layer of dm-0 shows that a missing property becomes
  // an empty label and does not suppress the sample.
  EXPECT_EQ(got.text, want);
}

// Each case is a tree whose file breaks one rule of the parser: a counter that is not a plain
// number, or a line with too few counters.
TEST(DiskstatsCollector, FailsOnAMalformedLine) {
  const struct {
    const char* tree;
    const char* error;
  } cases[] = {
      {"bad_counter", "parseUint: parsing \"3x\": invalid syntax"},
      {"short_line", "diskstats line for vda has 10 counters, not 11 or more"},
  };
  for (const auto& c : cases) {
    // Adds the tree's name to a failure message, as the assertions below are the same for both
    // cases.
    SCOPED_TRACE(c.tree);
    const auto got = RunCollector(diskstats(), Tree("diskstats", c.tree));
    // Stops the test at the first case that wrongly succeeds, since there would be no error
    // message to compare.
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.Why(), c.error);
  }
}

// An absent file is a success, unlike a malformed one. Even the HELP and TYPE lines are missing,
// because the collector returns before it begins a family.
TEST(DiskstatsCollector, WithoutTheFileWritesNothing) {
  const auto got = RunCollector(diskstats(), Tree("diskstats", "none"));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.text, "");
}

TEST(ParseDiskstatsLine, TakesUpToSeventeenCounters) {
  // Nineteen counters, each equal to its position, so the values show which ones were kept.
  const auto got = collectors::ParseDiskstatsLine(
      "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19");
  ASSERT_TRUE(got.has_value());
  // The count stops at the size of the array; index 16 holds the seventeenth counter, and 18 and
  // 19 are dropped without an error.
  EXPECT_EQ(got->count, 17u);
  EXPECT_EQ(got->counters[16], 17u);
  EXPECT_EQ(got->name, "sda");
  // Spaces alone count as a blank line: the parse succeeds, and the empty name tells the caller to
  // pass over it.
  const auto blank = collectors::ParseDiskstatsLine("   ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->name, "");
  // Two fields are no longer blank but lack the name, so this is an error and not an empty record.
  EXPECT_FALSE(collectors::ParseDiskstatsLine("8 0").has_value());
}

}  // namespace
}  // namespace app::metrics
