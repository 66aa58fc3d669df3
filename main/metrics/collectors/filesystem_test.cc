/*
 * Runs the file system collector from mount table to exposition text with a fake statfs, so that
 * sizes, refusals and hangs are under the tests' control. Two table tests cover the parsing
 * helpers; the collector tests run whole scrapes and compare their text, their log and the paths
 * statfs was asked for. The fake is called on the collector's helper threads, so the state it
 * shares with the tests is guarded by hang_mu. Call counts outlive a single test, and a test that
 * makes statfs hang has to release it again.
 */
#include "main/metrics/collectors/filesystem.h"

#include <cerrno>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/scratch_dir.h"
#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using collectors::CollectFilesystem;
using collectors::Mount;
using collectors::ParseMountinfoLine;
using testing::RunCollector;
using testing::Tree;

// The tags between the mount's options and the lone "-" vary in number (none, one and two here),
// so type and device have to be found from the separator, not by a fixed position. Apart from the
// empty one, the refused lines lack the separator, the device, or the options, in whose place the
// "-" then stands.
TEST(ParseMountinfoLine, ReadsTheFieldsAroundTheSeparator) {
  const struct {
    const char* line = nullptr;
    bool ok = false;
    Mount want;
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true,
       {"/mnt2", "ext3", "/dev/root", false, false}},
      {"22 1 8:1 / / ro,relatime - ext4 /dev/sda1 rw", true, {"/", "ext4", "/dev/sda1", true, false}},
      {"22 1 8:1 / / rw shared:1 master:2 - ext4 /dev/sda1 rw,ro", true,
       {"/", "ext4", "/dev/sda1", false, true}},
      {"30 22 0:40 / /a\\040b\\011c\\134 rw - fuse.my\\040fs my\\040dev rw", true,
       {"/a b\tc\\", "fuse.my fs", "my dev", false, false}},
      // No super options: the kernel always writes them, a short line still names the mount.
      {"22 1 8:1 / /x rw - tmpfs none", true, {"/x", "tmpfs", "none", false, false}},
      {"22\t1  8:1 / /tabs rw - tmpfs none rw", true, {"/tabs", "tmpfs", "none", false, false}},
      {"22 1 8:1 / / rw", false, {}},
      {"22 1 8:1 / / rw - ext4", false, {}},
      {"22 1 8:1 / / - ext4 /dev/sda1 rw", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = ParseMountinfoLine(c.line);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->mountpoint, c.want.mountpoint);
    EXPECT_EQ(got->fstype, c.want.fstype);
    EXPECT_EQ(got->device, c.want.device);
    EXPECT_EQ(got->readonly_mount, c.want.readonly_mount);
    EXPECT_EQ(got->readonly_super, c.want.readonly_super);
  }
}

// An escape needs three octal digits that fit a byte: \101 is 65, "A", while \400 would be 256 and
// stays as written. So do \04, which ends too early, a lone backslash at the end, and \009, since
// 9 is no octal digit.
TEST(UnescapeOctal, DecodesThreeDigitEscapesOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\\040b", "a b"}, {"\\134", "\\"}, {"\\400", "\\400"}, {"\\04", "\\04"},
      {"end\\", "end\\"}, {"\\0091", "\\0091"}, {"\\101\\102", "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(collectors::UnescapeOctal(c.in), c.want);
  }
}

// statfs as the tests see it: fixed figures, /boot smaller, /srv/data refused, and a path that
// hangs while `hold` is set.
std::mutex hang_mu;
// Waited on with hang_mu, which also guards `hold` and `calls`: helper threads use them while the
// test thread sets and reads them.
std::condition_variable hang_cv;
bool hold = false;
// Calls per full path, HOST_ROOT included. The counts add up over the whole process, so a test
// that expects an exact number needs paths no earlier test has asked for, or a clear() first.
std::map<std::string, int> calls;

int fakeStatfs(const char* path, struct statfs* st) {
  const std::string p = path;
  {
    std::unique_lock lock(hang_mu);
    ++calls[p];
    // The wait gives hang_mu up, which lets the other paths' calls through and lets the test read
    // `calls` during the hang. The hanging call is already counted by then.
    if (p.ends_with("/srv/nfs")) hang_cv.wait(lock, [] { return !hold; });
  }
  if (p.ends_with("/srv/data")) {
    errno = EACCES;
    return -1;
  }
  *st = {};
  st->f_bsize = 4096;
  // Differs from f_bsize to expose a wrong unit: 1000 blocks are 4096000 bytes by f_bsize but
  // 1024000 by this.
  st->f_frsize = 1024;  // must not be the unit
  st->f_blocks = p.ends_with("/boot") ? 10 : 1000;
  st->f_bfree = 300;
  st->f_bavail = 200;
  st->f_files = 500;
  st->f_ffree = 400;
  return 0;
}

std::expected<void, common::Error> collect(Context& ctx) {
  return CollectFilesystem(ctx, fakeStatfs);
}

// Every mount the default filters keep, once each, statfs'd below HOST_ROOT; a failed statfs
// gives device_error 1 and no figures.
TEST(FilesystemCollector, WritesEveryKeptMount) {
  const std::string tree = Tree("filesystem", "host");
  const auto got = RunCollector(collect, tree);
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_EQ(got.log, "");
  // The i-th labels go with the i-th value of each family below. The text format doubles a
  // backslash in a label value, so the device itself holds just one.
  const std::string labels[] = {
      R"({device="/dev/vda",fstype="ext4",mountpoint="/"})",
      R"({device="/dev/vda1",fstype="ext4",mountpoint="/boot"})",
      R"({device="/dev/vdb",fstype="xfs",mountpoint="/srv/data"})",
      R"({device="/dev/mapper/vg-home\\x",fstype="ext4",mountpoint="/home/my files"})",
      R"({device="/dev/vdc",fstype="ext4",mountpoint="/var"})",
      R"({device="server:/export",fstype="nfs4",mountpoint="/srv/nfs"})",
  };
  const auto family = [&](const std::string& name, const std::string& help,
                          const std::vector<std::string>& values) {
    std::string s = "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!values[i].empty()) s += name + labels[i] + " " + values[i] + "\n";
    }
    return s;
  };
  // Space is blocks times 4096: 200 available give 819200, 300 free give 1228800, and /boot's 10
  // in all give 40960. The read-only flag comes from the mount table, so /srv/data has one
  // although its statfs failed.
  const std::string want =
      family("node_filesystem_avail_bytes",
             "Space of the file system available to unprivileged users, in bytes.",
             {"819200", "819200", "", "819200", "819200", "819200"}) +
      family("node_filesystem_device_error",
             "Whether statfs of the mount failed or hangs (1) or not (0).",
             {"0", "0", "1", "0", "0", "0"}) +
      family("node_filesystem_files", "Inodes of the file system.",
             {"500", "500", "", "500", "500", "500"}) +
      family("node_filesystem_files_free", "Free inodes of the file system.",
             {"400", "400", "", "400", "400", "400"}) +
      family("node_filesystem_free_bytes", "Free space of the file system in bytes.",
             {"1228800", "1228800", "", "1228800", "1228800", "1228800"}) +
      family("node_filesystem_readonly",
             "Whether the file system is mounted read-only (1) or not (0).",
             {"0", "1", "0", "0", "1", "0"}) +
      family("node_filesystem_size_bytes", "Size of the file system in bytes.",
             {"4096000", "40960", "", "4096000", "4096000", "4096000"});
  EXPECT_EQ(got.text, want);
  std::lock_guard lock(hang_mu);
  EXPECT_EQ(calls[tree + "/root/home/my files"], 1);
  EXPECT_EQ(calls[tree + "/root/srv/data"], 1);
}

// Where PID 1's table is hidden the process's own is read, and only the file system's own
// read-only flag counts: a sandbox makes every mount of the service read-only.
TEST(FilesystemCollector, OwnTableCountsTheFileSystemsReadOnlyFlagOnly) {
  const auto got = RunCollector(collect, Tree("filesystem", "own_only"));
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_NE(got.text.find(
                "node_filesystem_readonly{device=\"/dev/vda\",fstype=\"ext4\",mountpoint=\"/\"} 0\n"
                "node_filesystem_readonly{device=\"/dev/vda1\",fstype=\"ext4\",mountpoint=\"/boot\"} "
                "1\n"),
            std::string::npos)
      << got.text;
}

TEST(FilesystemCollector, FailsWithoutAMountTable) {
  const std::string tree = Tree("filesystem", "none");
  const auto got = RunCollector(collect, tree);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.Why(), "open " + tree + "/proc/self/mountinfo: no such file or directory");
}

// A container that bind-mounts the host's root at HOST_ROOT lists the host's mounts below it;
// their labels are the host's mount points, their statfs paths below HOST_ROOT.
TEST(FilesystemCollector, NamesMountsBelowHostRootAsTheHostDoes) {
  common::testing::ScratchDir dir;
  // /host becomes "/" and /host/boot becomes "/boot", but /hostile shares only letters with
  // HOST_ROOT, not a whole path component, so it keeps its name and is asked for as /host/hostile.
  dir.Write("proc/self/mountinfo",
            "1 0 8:1 / / rw - overlay overlay rw\n"
            "2 1 8:2 / /host rw - ext4 /dev/sda1 rw\n"
            "3 2 8:3 / /host/boot rw - ext4 /dev/sda2 rw\n"
            "4 1 8:4 / /hostile rw - ext4 /dev/sda3 rw\n");
  common::testing::ScopedEnv proc("HOST_PROC", (dir / "proc").c_str());
  common::testing::ScopedEnv root("HOST_ROOT", "/host");
  common::testing::Pipe log;
  const auto got = testing::RunIn(collect, log.w);
  ASSERT_FALSE(got.error) << got.Why();
  for (const char* series : {R"({device="/dev/sda1",fstype="ext4",mountpoint="/"} 4096000)",
                             R"({device="/dev/sda2",fstype="ext4",mountpoint="/boot"} 40960)",
                             R"({device="/dev/sda3",fstype="ext4",mountpoint="/hostile"} 4096000)"}) {
    EXPECT_NE(got.text.find(std::string("node_filesystem_size_bytes") + series), std::string::npos)
        << series << "\n" << got.text;
  }
  std::lock_guard lock(hang_mu);
  EXPECT_EQ(calls["/host"], 1);
  EXPECT_EQ(calls["/host/boot"], 1);
  EXPECT_EQ(calls["/host/hostile"], 1);
}

// A statfs that hangs holds its scrape for the timeout once: the mount reports device_error 1, is
// not asked again while the call hangs, and is asked again once it returns.
TEST(FilesystemCollector, HungStatfsTimesOutAndIsLeftAloneUntilItReturns) {
  const std::string tree = Tree("filesystem", "host");
  const std::string nfs = tree + "/root/srv/nfs";
  common::testing::ScopedEnv proc("HOST_PROC", (tree + "/proc").c_str());
  common::testing::ScopedEnv root("HOST_ROOT", (tree + "/root").c_str());
  Settings settings;
  settings.filesystem_mount_timeout = std::chrono::milliseconds(200);
  const std::string stuck =
      R"(node_filesystem_device_error{device="server:/export",fstype="nfs4",mountpoint="/srv/nfs"} 1)";
  {
    // `hold` has to be set before the first scrape, or the fake would return at once. The counts
    // are cleared because an earlier test may have asked for the same path.
    std::lock_guard lock(hang_mu);
    hold = true;
    calls.clear();
  }
  common::testing::Pipe log;
  const auto start = std::chrono::steady_clock::now();
  const auto first = testing::RunIn(collect, log.w, settings);
  // Only the lower bound is checked: a loaded machine can make the scrape take longer, but nothing
  // may make it give up before the timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_FALSE(first.error);
  EXPECT_NE(first.text.find(stuck), std::string::npos) << first.text;
  EXPECT_EQ(first.text.find("mountpoint=\"/srv/nfs\"} 4096000"), std::string::npos);
  EXPECT_NE(first.text.find(R"(node_filesystem_size_bytes{device="/dev/vda",fstype="ext4",mountpoint="/"} 4096000)"),
            std::string::npos);

  const auto second = testing::RunIn(collect, log.w, settings);
  EXPECT_NE(second.text.find(stuck), std::string::npos);
  {
    std::lock_guard lock(hang_mu);
    EXPECT_EQ(calls[nfs], 1);  // not asked again while its call hangs
    // Changed under the mutex so that the waiting call cannot test the old value and then sleep
    // through the notify.
    hold = false;
  }
  hang_cv.notify_all();
  // The stuck call returns on its helper thread; until then the mount stays stuck.
  std::string lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // When the helper thread gets to run is up to the scheduler, so scrapes are repeated until one
  // no longer reports the mount as stuck. The deadline turns a mount that stays stuck into a
  // failure instead of an endless loop.
  for (;;) {
    const auto third = testing::RunIn(collect, log.w, settings);
    if (third.text.find(stuck) == std::string::npos) {
      EXPECT_NE(third.text.find(R"(mountpoint="/srv/nfs"} 4096000)"), std::string::npos);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stuck mount never came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(hang_mu);
    // The call that hung plus the one that gave the figures; the scrapes in between must not have
    // added any.
    EXPECT_EQ(calls[nfs], 2);
  }
  lines = log.Drain();
  // The second line's duration differs from run to run, so the expected text borrows everything
  // behind the last "after " (6 characters) from the log itself. That part matches whatever it
  // holds, hence the separate check of its ending.
  EXPECT_EQ(lines,
            "filesystem: statfs " + nfs +
                " has not returned after 0.2s; the mount is left alone until it does\n"
                "filesystem: statfs " +
                nfs + " returned after " + lines.substr(lines.rfind("after ") + 6));
  EXPECT_TRUE(lines.ends_with("s; the mount is asked again\n")) << lines;
}

// Worker threads scrape at once; the mount table kept between scrapes and the helper threads
// must hand every one of them the same answer.
TEST(FilesystemCollector, ConcurrentScrapesAgree) {
  const std::string tree = Tree("filesystem", "host");
  const auto want = RunCollector(collect, tree).text;
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  // The environment belongs to the whole process, so it is set before the threads start and goes
  // back only after they are joined, when these objects leave scope.
  common::testing::ScopedEnv proc("HOST_PROC", (tree + "/proc").c_str());
  common::testing::ScopedEnv root("HOST_ROOT", (tree + "/root").c_str());
  common::testing::Pipe log;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (testing::RunIn(collect, log.w).text != want) ++differing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(differing.load(), 0);
}

// The real statfs and mount table: "/" is there with statfs's own figures.
TEST(FilesystemCollector, ReadsTheRealRoot) {
  common::testing::ScopedEnv proc("HOST_PROC", nullptr);
  common::testing::ScopedEnv root("HOST_ROOT", nullptr);
  common::testing::Pipe log;
  const auto got = testing::RunIn(FindCollector("filesystem")->collect, log.w);
  ASSERT_FALSE(got.error) << got.Why();
  struct statfs st {};
  ASSERT_EQ(::statfs("/", &st), 0);
  // Only the size is compared, since free space may change between the scrape and this call. The
  // factors are widened to 64 bits before multiplying, and the line feed makes the number match to
  // its end.
  EXPECT_NE(got.text.find("mountpoint=\"/\"} " +
                          std::to_string(static_cast<std::uint64_t>(st.f_blocks) *
                                         static_cast<std::uint64_t>(st.f_bsize)) +
                          "\n"),
            std::string::npos)
      << got.text;
}

}  // namespace
}  // namespace app::metrics
