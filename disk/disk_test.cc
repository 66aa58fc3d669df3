#include "disk/disk.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk_internal.h"
#include "internal/common/testing/scoped_env.h"

namespace disk {
namespace {

constexpr std::uint64_t k4096 = 4096;
constexpr std::uint64_t k512 = 512;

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

TEST(FsTypeName, KnownAndUnknownMagic) {
  EXPECT_EQ(fsTypeName(0x01021994), "tmpfs");
  EXPECT_EQ(fsTypeName(0x12345678), "");
}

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
  static int calls;
  calls = 0;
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
    errno = EACCES;
    return -1;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "permission denied");
}

TEST(SpaceFromStatfs, GivesTheRawFiguresInBlockSizeUnits) {
  struct statfs fs {};
  fs.f_bsize = 4096;
  fs.f_frsize = 1024;  // not the unit
  fs.f_blocks = 1000;
  fs.f_bfree = 300;
  fs.f_bavail = 200;
  fs.f_files = 500;
  fs.f_ffree = 600;  // more free than there are: passed on as it is
  const SpaceStat s = spaceFromStatfs(fs);
  EXPECT_EQ(s.SizeBytes, 4096000u);
  EXPECT_EQ(s.FreeBytes, 1228800u);
  EXPECT_EQ(s.AvailBytes, 819200u);
  EXPECT_EQ(s.Files, 500u);
  EXPECT_EQ(s.FilesFree, 600u);
}

TEST(Space, FailsAsUsageDoes) {
  auto got = SpaceWithContext({}, "/", [](const char*, struct statfs*) {
    errno = EACCES;
    return -1;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "permission denied");
  EXPECT_EQ(Space(std::string("/\0tmp", 5)).error().message, "invalid argument");
  EXPECT_GT(Space("/").value_or(SpaceStat{}).SizeBytes, 0u);
}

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

TEST(ReadRootMount, TakesTheTopmostMountOnRoot) {
  const auto mount = ReadRootMount(TESTDATA_DIR "/root_mounted_twice/self/mountinfo");
  ASSERT_TRUE(mount.has_value()) << mount.error().message;
  EXPECT_EQ(mount->Device, "my root");
  EXPECT_EQ(mount->Fstype, "overlay");

  const std::string none = TESTDATA_DIR "/no_root_mount/self/mountinfo";
  EXPECT_EQ(ReadRootMount(none).error().message, "no mount on / in " + none);
  const std::string missing = TESTDATA_DIR "/missing";
  EXPECT_EQ(ReadRootMount(missing).error().message,
            "open " + missing + ": no such file or directory");
}

TEST(RootMount, ReadsTheMountTableUnderHostProc) {
  common::testing::ScopedEnv env("HOST_PROC", TESTDATA_DIR "/root_mounted_twice");
  const auto mount = RootMount();
  ASSERT_TRUE(mount.has_value()) << mount.error().message;
  EXPECT_EQ(mount->Device, "my root");
  common::testing::ScopedEnv none("HOST_PROC", TESTDATA_DIR "/no_root_mount");
  EXPECT_FALSE(RootMount().has_value());
}

TEST(RealProc, RootFileSystemIsPlausible) {
  auto got = Usage("/");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GT(got->Total, 0u);
  EXPECT_GE(got->Total, got->Used);
}

}  // namespace
}  // namespace disk
