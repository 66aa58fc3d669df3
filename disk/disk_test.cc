/*
 * Checks the usage arithmetic, the error paths and the mountinfo reader, mostly without depending
 * on the machine. The arithmetic is fed hand-filled statfs records, and some call failures come
 * from fake functions passed in place of the system call. The reader runs on a stored file and on
 * single lines written to a scratch directory. Only the last test expects figures from the live
 * root file system.
 */
#include "disk/disk.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk_internal.h"
#include "internal/common/testing/scratch_dir.h"

namespace disk {
namespace {

constexpr std::uint64_t k4096 = 4096;
constexpr std::uint64_t k512 = 512;

// Expected sizes are multiples of bsize, including the row where frsize is smaller. In the last
// row 2^30 blocks of 2^40 bytes make 2^70, which is 0 modulo 2^64, so total and used are both 0
// and the percentage takes its zero-sum branch.
TEST(UsageFromStatfs, CountsInBlockSizeUnits) {
  const struct {
    const char* name;
    long bsize, frsize;
    std::uint64_t blocks, bfree, bavail, files, ffree;
    std::uint64_t total, free, used, inodes_used;
    double used_pct, inodes_pct;
  } cases[] = {
      // 100 blocks, 40 free, 30 of them available to users: Used + Free falls short of Total.
      {"reserved blocks", 4096, 4096, 100, 40, 30, 1000, 250, 100 * k4096, 30 * k4096, 60 * k4096,
       750, 66.66666666666667, 75},
      {"frsize ignored", 4096, 1024, 100, 40, 30, 10, 10, 100 * k4096, 30 * k4096, 60 * k4096, 0,
       66.66666666666667, 0},
      {"no inode accounting", 512, 512, 8, 2, 2, 0, 0, 8 * k512, 2 * k512, 6 * k512, 0, 75, 0},
      {"more free inodes than inodes", 4096, 4096, 100, 40, 30, 5, 6, 100 * k4096, 30 * k4096, 0, 0,
       0, 0},
      {"empty", 4096, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"wraps", 1L << 40, 1L << 40, 1ULL << 30, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed first, so fields the test doesn't set hold no stray values.
    struct statfs fs {};
    fs.f_type = 0xEF53;
    fs.f_bsize = c.bsize;
    fs.f_frsize = c.frsize;
    fs.f_blocks = c.blocks;
    fs.f_bfree = c.bfree;
    fs.f_bavail = c.bavail;
    fs.f_files = c.files;
    fs.f_ffree = c.ffree;
    const UsageStat u = usageFromStatfs(fs, "/data");
    EXPECT_EQ(u.Path, "/data");
    EXPECT_EQ(u.Total, c.total);
    EXPECT_EQ(u.Free, c.free);
    EXPECT_EQ(u.Used, c.used);
    EXPECT_EQ(u.InodesTotal, c.files);
    EXPECT_EQ(u.InodesFree, c.ffree);
    EXPECT_EQ(u.InodesUsed, c.inodes_used);
    EXPECT_DOUBLE_EQ(u.UsedPercent, c.used_pct);
    EXPECT_DOUBLE_EQ(u.InodesUsedPercent, c.inodes_pct);
  }
}

// A number outside the table gives an empty name rather than an error.
TEST(FsTypeName, KnownAndUnknownMagic) {
  EXPECT_EQ(fsTypeName(0x01021994), "tmpfs");
  EXPECT_EQ(fsTypeName(0x12345678), "");
}

// The second path is built with an explicit length of 5, because a plain literal would stop at the
// NUL and name "/", which exists.
TEST(Usage, SystemErrors) {
  const struct {
    std::string path;
    const char* want;
  } cases[] = {
      {TESTDATA_DIR "/does/not/exist", "no such file or directory"},
      {std::string("/\0tmp", 5), "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Usage(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(Usage, PathWithNulByteMakesNoCall) {
  // Static because a lambda converts to a plain function pointer only if it captures nothing.
  static int calls;
  // Reset here so that repeating the test in one process starts from zero again.
  calls = 0;
  // The fake reports success, so a call that slipped through would show up both as a value and in
  // the counter.
  auto got = UsageWithContext({}, std::string_view("/\0", 2), [](const char*, struct statfs*) {
    ++calls;
    return 0;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid argument");
  EXPECT_EQ(calls, 0);
}

TEST(Usage, FailingCallGivesItsError) {
  auto got = UsageWithContext({}, "/", [](const char*, struct statfs*) {
    // Any value but EINTR will do: with that one, a fake that fails each time would keep the retry
    // loop running forever.
    errno = EACCES;
    return -1;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "permission denied");
}

// The root mount point appears twice in the expected list: the reader hands out each line by
// itself, in file order, and doesn't merge mounts that cover one another.
TEST(MountinfoReader, DecodesEachMountAndSkipsOtherLines) {
  MountinfoReader reader(TESTDATA_DIR "/root_mounted_twice/self/mountinfo");
  std::vector<std::string> seen;
  MountStat m;
  while (reader.Next(m)) {
    seen.push_back(m.MountPoint + "|" + m.Options + "|" + m.Fstype + "|" + m.Device + "|" +
                   m.SuperOptions);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/|rw,relatime|ext4|/dev/sda1|rw",
                      "/proc|rw,nosuid|proc|proc|rw",
                      "/mnt/my disk|ro|vfat|/dev/sdb\t1|rw,fmask=0022",
                      "/|rw|overlay|my root|rw,lowerdir=/x",
                  }));
}

// Lines of every shape the kernel writes, and short or broken ones, which are skipped; octal
// escapes (\ooo, the first digit at most 3) decoded in every field, other backslashes kept.
TEST(MountinfoReader, ReadsTheFieldsAroundTheSeparator) {
  // In the row of odd escapes, \400 exceeds a byte, \04x and \009 hold characters that aren't
  // octal digits, and the last backslash has nothing after it, so all stay. \101 is 64 + 1 = 65,
  // "A". In the row without options, "-" lands in the options position and the line is skipped.
  const struct {
    const char* line;
    const char* want;  // "mountpoint|options|fstype|device|superoptions", nullptr: skipped
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       "/mnt2|rw,noatime|ext3|/dev/root|rw,errors=continue"},
      {"22 1 8:1 / / rw shared:1 master:2 - ext4 /dev/sda1 rw,ro", "/|rw|ext4|/dev/sda1|rw,ro"},
      {"30 22 0:40 / /a\\040b\\011c\\134 rw - fuse.my\\040fs my\\040dev rw",
       "/a b\tc\\|rw|fuse.my fs|my dev|rw"},
      {"30 22 0:40 / /\\400\\04x\\0091\\101\\102\\ rw - tmpfs none rw",
       "/\\400\\04x\\0091AB\\|rw|tmpfs|none|rw"},
      // No super options: the kernel always writes them, a short line still names the mount.
      {"22 1 8:1 / /x rw - tmpfs none", "/x|rw|tmpfs|none|"},
      {"22\t1  8:1 / /tabs rw - tmpfs none rw", "/tabs|rw|tmpfs|none|rw"},
      {"22 1 8:1 / / rw", nullptr},
      {"22 1 8:1 / / rw - ext4", nullptr},
      {"22 1 8:1 / / - ext4 /dev/sda1 rw", nullptr},
      {"", nullptr},
  };
  common::testing::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case rewrites the same file and opens a new reader, so no position carries over from
    // the previous line.
    MountinfoReader reader(dir.Write("mountinfo", std::string(c.line) + "\n"));
    MountStat m;
    const bool got = reader.Next(m);
    // Stops on a mismatch, so the comparison below is reached only with a non-null expected text.
    ASSERT_EQ(got, c.want != nullptr);
    if (!got) continue;
    EXPECT_EQ(m.MountPoint + "|" + m.Options + "|" + m.Fstype + "|" + m.Device + "|" +
                  m.SuperOptions,
              c.want);
  }
}

// Sizes differ between machines, so only relations that hold for an ordinary root file system are
// checked.
TEST(RealProc, RootFileSystemIsPlausible) {
  auto got = Usage("/");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GT(got->Total, 0u);
  EXPECT_GE(got->Total, got->Used);
}

}  // namespace
}  // namespace disk
