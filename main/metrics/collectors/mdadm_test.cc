/*
 * Tests the parser and the collector apart. ReadMdstat is called on fixture files to check each
 * field of each array and the exact text of its errors; the collector then runs over a tree of its
 * own, where the complete output shows how those fields become states, disk counts and block
 * counts. The expected rows follow the order of the arrays in the file, which the parser keeps.
 */
#include "main/metrics/collectors/mdadm.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// TESTDATA_DIR is joined to the next literal by the compiler, so the build has to define it as a
// quoted string.
std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/mdadm/") + name + "/proc/mdstat";
}

// The fixtures follow the kernel's mdstat as drivers/md/md.c (md_seq_show, status_resync) and the
// personalities' status functions print it; Documentation/admin-guide/md.rst names the states.
TEST(ReadMdstat, EveryKindOfArray) {
  const auto arrays = ReadMdstat(fixture("arrays"));
  ASSERT_TRUE(arrays) << arrays.error().message;
  // The disk columns come from two sources. Required and active are the bracketed figure where
  // there is one, so md1 expects 3 and 2 from "[3/2]", while failed and spare count the (F) and
  // (S) marks of the header line. md4 has no figure and gets both numbers from its listed members.
  // md127 has none either, but is inactive, so both stay 0.
  const struct {
    const char* name;
    bool active;
    const char* sync;
    std::uint64_t blocks, synced, required, active_disks, failed, spare;
  } want[] = {
      {"md0", true, "", 1953382464, 1953382464, 2, 2, 0, 0},        // clean raid1 with bitmap
      {"md1", true, "recovery", 5860267008, 369479680, 3, 2, 1, 0},  // raid5 rebuilding
      {"md2", true, "resync", 976630464, 343861760, 2, 2, 0, 0},
      {"md3", true, "check", 1953262592, 99901440, 4, 4, 0, 0},     // raid10 scrub
      {"md4", true, "", 1953262592, 1953262592, 2, 2, 0, 0},        // raid0: no figure
      {"md5", true, "resync", 1048512, 0, 2, 2, 0, 0},              // resync=PENDING
      {"md6", true, "resync", 1048512, 0, 2, 1, 0, 1},              // resync=DELAYED
      {"md127", false, "", 2097024, 2097024, 0, 0, 0, 2},           // inactive, spares only
      {"md7", true, "reshape", 3906514944, 3906514944, 6, 6, 0, 0},
      {"md8", true, "", 491026496, 491026496, 2, 2, 0, 0},          // linear
  };
  // Has to stop the test on a mismatch, since the loop indexes `arrays` by the length of `want`.
  ASSERT_EQ(arrays->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& w = want[i];
    const MdArray& a = (*arrays)[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(a.Name, w.name);
    EXPECT_EQ(a.Active, w.active);
    EXPECT_EQ(a.Sync, w.sync);
    EXPECT_EQ(a.Blocks, w.blocks);
    // Tells waiting from idle: md5 and md6 have an operation but no done figure and expect 0,
    // whereas md0 has no operation and expects its full size. md7 expects the full size too, since
    // a reshape does not lower it.
    EXPECT_EQ(a.BlocksSynced, w.synced);
    EXPECT_EQ(a.DisksRequired, w.required);
    EXPECT_EQ(a.DisksActive, w.active_disks);
    EXPECT_EQ(a.DisksFailed, w.failed);
    EXPECT_EQ(a.DisksSpare, w.spare);
  }
  // A missing file is an empty list and not an error; value() would throw if it were one.
  EXPECT_TRUE(ReadMdstat(fixture("absent")).value().empty());
}

// Each case fails in another step: the state in readHeader, the size in the "blocks" branch of
// readDetail, the progress pair in slashPair. 18446744073709551616 is 2^64, one more than a 64-bit
// unsigned number holds.
TEST(ReadMdstat, MalformedLinesFail) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"bad_state", R"( line 2: unknown array state "degraded")"},
      {"bad_blocks", R"( line 3: parseUint: parsing "18446744073709551616": value out of range)"},
      {"bad_progress", R"( line 3: parseUint: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadMdstat(fixture(c.name));
    ASSERT_FALSE(got);
    // The whole message is compared, so the path and the line number in front of the cause are
    // part of what callers can rely on. The wanted texts start with a space because the path is
    // put before them.
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

// A raid0 member that failed is needed and not active, so the degraded-array rule sees it; an
// inactive array without a size line still counts; a name listed twice is written once.
TEST(MdadmCollector, WritesEveryArrayOnce) {
  // md4 lists one working and one failed member, which gives 2 required and 1 active. md11 is
  // recovering with a done figure of 0, so its "active" state is 0 although both its disks are
  // active, and its synced blocks are 0 and not its size.
  const auto got = testing::RunCollector(FindCollector("mdadm")->collect,
                                         testing::Tree("mdadm", "degraded"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // Comparing the full text also pins the grouping by family and the file's order of arrays: md9
  // comes before md10, which sorting by name would reverse.
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_md_state gauge
node_md_state{device="md4",state="active"} 1
node_md_state{device="md4",state="inactive"} 0
node_md_state{device="md4",state="recovering"} 0
node_md_state{device="md4",state="resync"} 0
node_md_state{device="md4",state="check"} 0
node_md_state{device="md9",state="active"} 0
node_md_state{device="md9",state="inactive"} 1
node_md_state{device="md9",state="recovering"} 0
node_md_state{device="md9",state="resync"} 0
node_md_state{device="md9",state="check"} 0
node_md_state{device="md10",state="active"} 0
node_md_state{device="md10",state="inactive"} 1
node_md_state{device="md10",state="recovering"} 0
node_md_state{device="md10",state="resync"} 0
node_md_state{device="md10",state="check"} 0
node_md_state{device="md11",state="active"} 0
node_md_state{device="md11",state="inactive"} 0
node_md_state{device="md11",state="recovering"} 1
node_md_state{device="md11",state="resync"} 0
node_md_state{device="md11",state="check"} 0
# TYPE node_md_disks gauge
node_md_disks{device="md4",state="active"} 1
node_md_disks{device="md4",state="failed"} 1
node_md_disks{device="md4",state="spare"} 0
node_md_disks{device="md9",state="active"} 0
node_md_disks{device="md9",state="failed"} 0
node_md_disks{device="md9",state="spare"} 1
node_md_disks{device="md10",state="active"} 0
node_md_disks{device="md10",state="failed"} 0
node_md_disks{device="md10",state="spare"} 0
node_md_disks{device="md11",state="active"} 2
node_md_disks{device="md11",state="failed"} 0
node_md_disks{device="md11",state="spare"} 0
# TYPE node_md_disks_required gauge
node_md_disks_required{device="md4"} 2
node_md_disks_required{device="md9"} 0
node_md_disks_required{device="md10"} 0
node_md_disks_required{device="md11"} 2
# TYPE node_md_blocks gauge
node_md_blocks{device="md4"} 1953262592
node_md_blocks{device="md9"} 300
node_md_blocks{device="md10"} 0
node_md_blocks{device="md11"} 1048512
# TYPE node_md_blocks_synced gauge
node_md_blocks_synced{device="md4"} 1953262592
node_md_blocks_synced{device="md9"} 300
node_md_blocks_synced{device="md10"} 0
node_md_blocks_synced{device="md11"} 0
)");
  testing::ExpectNothingWithoutSource("mdadm");
}

}  // namespace
}  // namespace app::metrics
