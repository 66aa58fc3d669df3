#include "internal/common/hostfile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/env.h"
#include "internal/common/lines.h"
#include "internal/common/testing/odd_file.h"
#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/scratch_dir.h"

namespace common {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

using testing::ScopedEnv;
using testing::ScratchDir;

std::string firstLine(const std::string& path) {
  LineReader reader(path);
  std::string_view line;
  return reader.Next(line) ? std::string(line) : std::string();
}

TEST(HostFile, KeepsProcfsDescriptorsAndReadsThemAfresh) {
  testing::DropKeptFiles();
  const std::string before = firstLine("/proc/stat");
  ASSERT_TRUE(before.starts_with("cpu ")) << before;
  EXPECT_EQ(testing::KeptFiles(), 1u);
  // The counters of every CPU move on within a few ticks, busy or idle; the same descriptor,
  // read again from offset 0, shows it.
  std::string after = before;
  for (int i = 0; i < 200 && after == before; ++i) {
    ::usleep(10000);
    after = firstLine("/proc/stat");
  }
  EXPECT_NE(after, before);
  EXPECT_EQ(testing::KeptFiles(), 1u);
  // A whole file through the kept descriptor reads the same as a fresh open.
  auto whole = ReadHostFile("/proc/stat");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(whole->starts_with("cpu ")) << *whole;
  EXPECT_NE(whole->find("\nctxt "), std::string::npos);
  EXPECT_EQ(testing::KeptFiles(), 1u);
  testing::DropKeptFiles();
}

TEST(HostFile, KeepsOneDescriptorPerFullPath) {
  testing::DropKeptFiles();
  // The same file under another name of the proc directory is another key, as a changed
  // HOST_PROC would give.
  ASSERT_TRUE(firstLine("/proc/stat").starts_with("cpu"));
  ASSERT_TRUE(firstLine("/proc/self/root/proc/stat").starts_with("cpu"));
  EXPECT_EQ(testing::KeptFiles(), 2u);
  // Never more than the bound, however many procfs files are read.
  for (const char* f : {"meminfo", "loadavg", "uptime", "version", "cpuinfo", "filesystems",
                        "cmdline", "devices", "interrupts", "modules", "vmstat", "diskstats",
                        "swaps", "partitions", "mounts", "kallsyms", "zoneinfo", "buddyinfo",
                        "crypto", "consoles", "execdomains", "keys", "key-users", "locks",
                        "misc", "pagetypeinfo", "schedstat", "slabinfo", "softirqs", "stat",
                        "sysvipc/shm", "net/dev", "net/snmp", "net/netstat", "net/sockstat"}) {
    std::ignore = ReadHostFile(std::string("/proc/") + f);
  }
  EXPECT_EQ(testing::KeptFiles(), kMaxKeptFiles);
  testing::DropKeptFiles();
}

TEST(HostFile, KeepsNoMoreThanTheSetNumber) {
  const char* files[] = {"stat", "meminfo", "loadavg", "uptime", "version"};
  for (const std::size_t limit : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    testing::DropKeptFiles();
    SetKeptFiles(limit);
    for (const char* f : files) {
      auto got = ReadHostFile(std::string("/proc/") + f);
      EXPECT_TRUE(got) << got.error().message;
    }
    EXPECT_EQ(testing::KeptFiles(), limit);
  }
  SetKeptFiles(kMaxKeptFiles);
  testing::DropKeptFiles();
}

// With no descriptor left, the kept ones are given up so that the file can still be read.
TEST(HostFile, OutOfDescriptorsClosesTheKeptOnes) {
  testing::DropKeptFiles();
  for (const char* f : {"stat", "meminfo", "loadavg"}) {
    std::ignore = ReadHostFile(std::string("/proc/") + f);
  }
  ASSERT_EQ(testing::KeptFiles(), 3u);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor is the count in use when they are packed from 0; a limit there
  // leaves no room for one more.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  const rlimit tight{static_cast<rlim_t>(probe), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto got = ReadHostFile("/proc/version");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->starts_with("Linux")) << *got;
  EXPECT_EQ(testing::KeptFiles(), 1u);  // the one just read
  testing::DropKeptFiles();
}

TEST(HostFile, OtherFilesAreOpenedAtEveryReadAndSeenAsRewritten) {
  testing::DropKeptFiles();
  ScratchDir dir;
  const std::string path = dir.Write("stat", "cpu 1 2 3\n");
  EXPECT_EQ(firstLine(path), "cpu 1 2 3");
  dir.Write("stat", "cpu 4 5 6\n");
  EXPECT_EQ(firstLine(path), "cpu 4 5 6");
  // Replaced by another file under the same name.
  const std::string other = dir.Write("other", "cpu 7 8 9\n");
  std::filesystem::rename(other, path);
  EXPECT_EQ(firstLine(path), "cpu 7 8 9");
  EXPECT_EQ(testing::KeptFiles(), 0u);
}

// Anything but a regular file fails at once: nothing blocks, nothing is read without end.
TEST(HostFile, RefusesWhatIsNotARegularFile) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* want;
  };
  std::vector<Case> cases = {{"missing", nullptr}};
  for (const auto& odd : testing::kOddFiles) {
    ASSERT_TRUE(testing::MakeOddFile(odd, dir / odd.name));
    cases.push_back({odd.name, odd.why});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    auto got = ReadHostFile(path);
    ASSERT_FALSE(got);
    if (c.want != nullptr) {
      EXPECT_EQ(got.error().kind, ErrorKind::kLimit);
      EXPECT_EQ(got.error().message, "read " + path + ": " + c.want);
      // The line reader reports it too, though it reports no plain read error.
      auto lines = ReadLines(path);
      ASSERT_TRUE(lines.error);
      EXPECT_EQ(lines.error->message, "read " + path + ": " + c.want);
      EXPECT_TRUE(lines.value.empty());
    } else {
      EXPECT_EQ(got.error().kind, ErrorKind::kOpen);
      EXPECT_EQ(got.error().message, "open " + path + ": no such file or directory");
    }
  }
}

TEST(HostFile, FailsPastItsLimits) {
  ScratchDir dir;
  {
    // A line just within the limit is read; one byte more fails.
    std::string text(kMaxLineBytes, 'x');
    text += "\nshort\n";
    const std::string ok = dir.Write("ok", text);
    auto lines = ReadLines(ok);
    ASSERT_FALSE(lines.error) << lines.error->message;
    ASSERT_EQ(lines.value.size(), 2u);
    EXPECT_EQ(lines.value[0].size(), kMaxLineBytes);
    text.insert(0, "x");
    const std::string long_line = dir.Write("long", text);
    lines = ReadLines(long_line);
    ASSERT_TRUE(lines.error);
    EXPECT_EQ(lines.error->kind, ErrorKind::kLimit);
    EXPECT_EQ(lines.error->message, "read " + long_line + ": line longer than " +
                                        std::to_string(kMaxLineBytes) + " bytes");
  }
  {
    // A file one byte over the whole-file limit (sparse: no disk is spent on it).
    const std::string big = dir.Write("big", "");
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxFileBytes) + 1), 0);
    auto got = ReadHostFile(big);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::kLimit);
    EXPECT_EQ(got.error().message,
              "read " + big + ": longer than " + std::to_string(kMaxFileBytes) + " bytes");
  }
}

TEST(HostProcPath, FollowsHostProcAtEveryCall) {
  {
    ScopedEnv env("HOST_PROC", nullptr);
    EXPECT_EQ(HostProcPath("stat"), "/proc/stat");
    EXPECT_EQ(HostProcPath("net/dev"), "/proc/net/dev");
  }
  {
    ScopedEnv env("HOST_PROC", "//srv//proc/");
    EXPECT_EQ(HostProcPath("stat"), "/srv/proc/stat");
  }
  {
    ScopedEnv env("HOST_PROC", "");
    EXPECT_EQ(HostProcPath("stat"), "/proc/stat");
  }
  // More values than the cache holds, then the first again.
  for (int i = 0; i < 100; ++i) {
    const std::string value = "/p" + std::to_string(i);
    ScopedEnv env("HOST_PROC", value.c_str());
    EXPECT_EQ(HostProcPath("meminfo"), value + "/meminfo");
  }
  ScopedEnv env("HOST_PROC", "/p0/../q");
  EXPECT_EQ(HostProcPath("meminfo"), "/q/meminfo");
}

TEST(HostDir, ReadsSmallFilesByName) {
  ScratchDir dir;
  dir.Write("mtu", "1500\n");
  dir.Write("empty", "");
  dir.Write("two_lines", "a\nb\n");
  dir.Write("page", std::string(kMaxAttributeBytes, 'x'));
  dir.Write("long", std::string(kMaxAttributeBytes + 1, 'x'));
  dir.Write("sub/file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  const HostDir d(dir.Path());
  ASSERT_FALSE(d.Failure());
  const struct {
    const char* name;
    const char* text;   // nullptr: fails
    std::string error;  // after "<op> <dir>/<name>: "
  } cases[] = {
      {"mtu", "1500", ""},
      {"empty", "", ""},
      {"two_lines", "a\nb", ""},
      {"missing", nullptr, "open: no such file or directory"},
      {"long", nullptr, "read: longer than 4096 bytes"},
      {"sub", nullptr, "read: is a directory"},
      {"fifo", nullptr, "read: not a regular file"},
      {"zero", nullptr, "read: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = d.Read(c.name);
    if (c.text != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      const std::string op = c.error.substr(0, c.error.find(':'));
      EXPECT_EQ(got.error().message,
                op + " " + dir.Path() + "/" + c.name + c.error.substr(op.size()));
    }
  }
  EXPECT_EQ(d.Read("page")->size(), kMaxAttributeBytes);
  const HostDir missing(dir / "nope");
  ASSERT_TRUE(missing.Failure());
  EXPECT_EQ(missing.Failure().value_or(Error{}).message,
            "open " + (dir / "nope") + ": no such file or directory");
}

TEST(KeptDirectories, KeepsFilesOpenUntilTheDirectoryChangesOrGoes) {
  ScratchDir dir;
  dir.Write("eth0/mtu", "1500\n");
  dir.Write("eth0/speed", "1000\n");
  KeptDirectories kept;
  const std::string_view names[] = {"mtu", "speed", "carrier"};
  std::vector<std::expected<std::string, Error>> out;
  const auto texts = [&] {
    std::string all;
    for (const auto& t : out) all += (t ? *t : t.error().message) + "|";
    return all;
  };
  ASSERT_TRUE(kept.Read(dir / "eth0", names, out));
  const std::string missing = "open " + (dir / "eth0") + "/carrier: no such file or directory|";
  EXPECT_EQ(texts(), "1500|1000|" + missing);
  EXPECT_EQ(kept.KeptFiles(), 2u);
  // Rewritten in place: the kept descriptor reads the new text from the start.
  dir.Write("eth0/mtu", "9000\n");
  ASSERT_TRUE(kept.Read(dir / "eth0", names, out));
  EXPECT_EQ(texts(), "9000|1000|" + missing);
  // Another directory under the same name: opened afresh.
  std::filesystem::rename(dir / "eth0", dir / "old");
  dir.Write("eth0/mtu", "1400\n");
  dir.Write("eth0/carrier", "1\n");
  ASSERT_TRUE(kept.Read(dir / "eth0", names, out));
  EXPECT_EQ(texts(), "1400|open " + (dir / "eth0") + "/speed: no such file or directory|1|");
  EXPECT_EQ(kept.KeptFiles(), 2u);
  // A directory not read since the last sweep is gone: its files are closed.
  kept.Sweep();
  EXPECT_EQ(kept.KeptFiles(), 2u);
  kept.Sweep();
  EXPECT_EQ(kept.KeptFiles(), 0u);
  EXPECT_FALSE(kept.Read(dir / "eth0/mtu", names, out));
  EXPECT_FALSE(kept.Read(dir / "nowhere", names, out));
}

// One cache for three variables: an element asked under one must not answer for another.
TEST(HostSysPath, KeepsEachVariableApart) {
  ScopedEnv proc("HOST_PROC", nullptr);
  ScopedEnv sys("HOST_SYS", nullptr);
  ScopedEnv root("HOST_ROOT", nullptr);
  EXPECT_EQ(HostProcPath("block"), "/proc/block");
  EXPECT_EQ(HostSysPath("block"), "/sys/block");
  EXPECT_EQ(HostRootPath("block"), "/block");
  EXPECT_EQ(HostRootPath(""), "/");
  ScopedEnv host_sys("HOST_SYS", "/host/sys/");
  ScopedEnv host_root("HOST_ROOT", "/host/root");
  EXPECT_EQ(HostSysPath("class/net"), "/host/sys/class/net");
  EXPECT_EQ(HostRootPath("etc/os-release"), "/host/root/etc/os-release");
  EXPECT_EQ(HostProcPath("block"), "/proc/block");
  EXPECT_EQ(HostSys({"block", "sda"}), "/host/sys/block/sda");
  EXPECT_EQ(HostRoot(), "/host/root");
}
// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace common
