/*
 * Runs the memory reader on fixture directories named through HOST_PROC and compares the totals,
 * the single fields and the error texts. Swap does not come from those files: its arithmetic is
 * tested on hand-made sysinfo records, and its failure through a substitute for the system call.
 * The last test sets no override and checks only relations that should hold on a running machine.
 */
#include "mem/mem.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/testing/odd_file.h"
#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/scratch_dir.h"
#include "mem/mem_internal.h"

namespace mem {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

using common::testing::ScopedEnv;

// TESTDATA_DIR has to be a string literal, since it is joined to "/" at compile time.
std::string dir(const char* name) {
  return std::string(TESTDATA_DIR "/") + name;
}

constexpr std::uint64_t kKiB = 1024;

// Used is the total less free, buffers and cache, and SReclaimable counts as cache. A meminfo
// without that line can therefore show more in use, as 75 against 71 KiB in the first two rows.
TEST(VirtualMemory, TotalAndUsedFromMeminfo) {
  const struct {
    const char* dir;
    std::uint64_t total;
    std::uint64_t used;
  } cases[] = {
      {"with_sreclaimable", 160 * kKiB, 71 * kKiB},
      {"without_sreclaimable", 160 * kKiB, 75 * kKiB},
      {"tab_separated", 160 * kKiB, 71 * kKiB},
      {"kb_inside_value", 12 * kKiB, 12 * kKiB},  // "1 kB2" loses its " kB" and reads 12
      {"max_value_wraps", 18446744073709550592u,
       18446744073709550592u},  // (2^64 - 1) * 1024, wrapped
      {"skipped_lines", 160 * kKiB, 140 * kKiB},
      {"duplicate_key", 160 * kKiB, 160 * kKiB},
      // Free, buffers and cache above the total: nothing is known to be in use.
      {"missing_memtotal", 0, 0},
      {"unterminated_memtotal", 0, 0},
      {"free_above_total", 10 * kKiB, 0},
      {"empty", 0, 0},
      // Keys of a recognised length and first letter that are still not in the table.
      {"near_miss_keys", 160 * kKiB, 140 * kKiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Set before the call, because the reader works out its path when it is constructed, and
    // VirtualMemory constructs a new one each time. The temporary string lives until the end of
    // this declaration.
    ScopedEnv env("HOST_PROC", dir(c.dir).c_str());
    auto got = VirtualMemory();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Total, c.total);
    EXPECT_EQ(got->Used, c.used);
  }
}

// The message quotes the text left after trimming and after " kB" is taken out, hence "12x". A
// lone "kB" stays, for trimming removes the blank that the unit is searched with. The overflow row
// is 2^64, one above the largest value; its 20 digits are too many for the short way and go to the
// general one.
TEST(VirtualMemory, ValueErrors) {
  const struct {
    const char* dir;
    const char* want;
  } cases[] = {
      {"invalid_second_value", R"(parseUint: parsing "12x": invalid syntax)"},
      {"empty_value", R"(parseUint: parsing "": invalid syntax)"},
      {"kb_alone", R"(parseUint: parsing "kB": invalid syntax)"},
      {"overflow_value", R"(parseUint: parsing "18446744073709551616": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ScopedEnv env("HOST_PROC", dir(c.dir).c_str());
    auto got = VirtualMemory();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

// A meminfo that cannot be read is a failure, not a machine without memory.
TEST(VirtualMemory, UnreadableFileFailsWithItsError) {
  const std::string missing = dir("no_such_dir");
  {
    // The inner block ends this override before the loop below sets its own.
    ScopedEnv env("HOST_PROC", missing.c_str());
    auto got = VirtualMemory();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "open " + missing + "/meminfo: no such file or directory");
  }
  // A FIFO would block a request and /dev/zero would never end: they fail at once.
  common::testing::ScratchDir scratch;
  for (const auto& odd : common::testing::kOddFiles) {
    SCOPED_TRACE(odd.name);
    // The reader appends a fixed file name, so each odd file is called meminfo and gets a
    // directory of its own.
    const std::string proc = scratch / odd.name;
    ASSERT_TRUE(common::testing::MakeOddFile(odd, proc + "/meminfo"));
    ScopedEnv env("HOST_PROC", proc.c_str());
    auto got = VirtualMemory();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "read " + proc + "/meminfo: " + odd.why);
  }
}

TEST(FillFromMeminfo, StopsAtFirstBadValueKeepingWhatCameBefore) {
  ScopedEnv env("HOST_PROC", dir("invalid_second_value").c_str());
  auto got = fillFromMeminfoWithContext({});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.value.Main.Total, 160 * kKiB);
  // A value is stored only after it parses, so the field of the bad line keeps its initial 0. The
  // closing step that computes Used is not reached either.
  EXPECT_EQ(got.value.Main.Free, 0u);
  EXPECT_EQ(got.value.Main.Buffers, 0u);  // the line after the bad one is not read
}

// Distinct values make a table row that points at the wrong field show up. Cached expects 5 + 25
// because SReclaimable is added to it once the file is read. The two page counts are not
// multiplied by 1024, and Wired and Laundry have no key in the table, so they stay 0.
TEST(FillFromMeminfo, FillsEveryRecognisedKey) {
  ScopedEnv env("HOST_PROC", dir("every_key").c_str());
  auto got = fillFromMeminfoWithContext({});
  ASSERT_FALSE(got.error) << got.error->message;
  const VirtualMemoryStat& m = got.value.Main;
  const VirtualMemoryExStat& x = got.value.Ex;
  // The fixture gives the n-th key of the table the value n.
  const struct {
    const char* key;
    std::uint64_t got;
    std::uint64_t want;
  } cases[] = {
      {"MemTotal", m.Total, 1 * kKiB},
      {"MemFree", m.Free, 2 * kKiB},
      {"MemAvailable", m.Available, 3 * kKiB},
      {"Buffers", m.Buffers, 4 * kKiB},
      {"Cached", m.Cached, (5 + 25) * kKiB},
      {"SwapCached", m.SwapCached, 6 * kKiB},
      {"Active", m.Active, 7 * kKiB},
      {"Inactive", m.Inactive, 8 * kKiB},
      {"Active(anon)", x.ActiveAnon, 9 * kKiB},
      {"Inactive(anon)", x.InactiveAnon, 10 * kKiB},
      {"Active(file)", x.ActiveFile, 11 * kKiB},
      {"Inactive(file)", x.InactiveFile, 12 * kKiB},
      {"Unevictable", x.Unevictable, 13 * kKiB},
      {"HighTotal", m.HighTotal, 14 * kKiB},
      {"HighFree", m.HighFree, 15 * kKiB},
      {"LowTotal", m.LowTotal, 16 * kKiB},
      {"LowFree", m.LowFree, 17 * kKiB},
      {"SwapTotal", m.SwapTotal, 18 * kKiB},
      {"SwapFree", m.SwapFree, 19 * kKiB},
      {"Dirty", m.Dirty, 20 * kKiB},
      {"Writeback", m.Writeback, 21 * kKiB},
      {"Mapped", m.Mapped, 22 * kKiB},
      {"Shmem", m.Shared, 23 * kKiB},
      {"Slab", m.Slab, 24 * kKiB},
      {"SReclaimable", m.SReclaimable, 25 * kKiB},
      {"SUnreclaim", m.SUnreclaim, 26 * kKiB},
      {"PageTables", m.PageTables, 27 * kKiB},
      {"WritebackTmp", m.WritebackTmp, 28 * kKiB},
      {"CommitLimit", m.CommitLimit, 29 * kKiB},
      {"Committed_AS", m.CommittedAS, 30 * kKiB},
      {"VmallocTotal", m.VMallocTotal, 31 * kKiB},
      {"VmallocUsed", m.VMallocUsed, 32 * kKiB},
      {"VmallocChunk", m.VMallocChunk, 33 * kKiB},
      {"HugePages_Total", m.HugePagesTotal, 34},
      {"HugePages_Free", m.HugePagesFree, 35},
      {"Hugepagesize", m.HugePageSize, 36 * kKiB},
      {"Wired", m.Wired, 0},
      {"Laundry", m.Laundry, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FillFromMeminfo, HugePageCountIsNotScaled) {
  ScopedEnv env("HOST_PROC", dir("hugepages").c_str());
  auto got = VirtualMemory();
  ASSERT_TRUE(got);
  // The count is 16 pages; scaled like the other keys it would read 16384.
  EXPECT_EQ(got->HugePagesTotal, 16u);
  EXPECT_EQ(got->HugePagesFree, 3u);
  EXPECT_EQ(got->HugePageSize, 2048 * kKiB);
}

// In the first row 10 units of 4096 bytes give 40960, of which 4 units are free and 6 used. The
// last row multiplies 2^40 by 2^20 and needs the product in 64 bits.
TEST(SwapFromSysinfo, ScalesByMemUnit) {
  const struct {
    unsigned long totalswap, freeswap;
    unsigned mem_unit;
    std::uint64_t total, used, free;
  } cases[] = {
      {10, 4, 4096, 10UL * 4096, 6UL * 4096, 4UL * 4096},
      {0, 0, 1, 0, 0, 0},  // no swap configured
      {1UL << 40, 0, 1U << 20, std::uint64_t{1} << 60, std::uint64_t{1} << 60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    struct sysinfo info {};
    info.totalswap = c.totalswap;
    info.freeswap = c.freeswap;
    info.mem_unit = c.mem_unit;
    const SwapMemoryStat got = swapFromSysinfo(info);
    EXPECT_EQ(got.Total, c.total);
    EXPECT_EQ(got.Used, c.used);
    EXPECT_EQ(got.Free, c.free);
  }
}

TEST(SwapMemory, PagingCountersStayZero) {
  // A vmstat full of paging figures is not read.
  ScopedEnv env("HOST_PROC", dir("vmstat_paging").c_str());
  auto got = SwapMemory();
  ASSERT_TRUE(got) << got.error().message;
  // The counters are unsigned, so none can cancel another in the sum. The swap sizes depend on the
  // machine and are left unchecked.
  EXPECT_EQ(got->Sin + got->Sout + got->PgIn + got->PgOut + got->PgFault + got->PgMajFault, 0u);
}

TEST(SwapMemory, SysinfoFailurePassesItsErrorOn) {
  // Fails the way the system call does, with -1 and the reason in errno, which must be read before
  // another call can change it.
  auto got = SwapMemoryWithContext({}, [](struct sysinfo*) {
    errno = EFAULT;
    return -1;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "bad address");
}

TEST(RealProc, MemoryIsPlausible) {
  auto vm = VirtualMemory();
  ASSERT_TRUE(vm) << vm.error().message;
  EXPECT_GT(vm->Total, 0u);
  // Strictly greater: some memory has to be free, in buffers or in cache.
  EXPECT_GT(vm->Total, vm->Used);
  auto swap = SwapMemory();
  ASSERT_TRUE(swap) << swap.error().message;
  // Equality is allowed, for a machine without swap reports 0 for both.
  EXPECT_GE(swap->Total, swap->Used);
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace mem
