#include "internal/common/hostfile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
                        "cmdline", "devices", "interrupts", "modules"}) {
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
  for (int i = 0; i < 20; ++i) {
    const std::string value = "/p" + std::to_string(i);
    ScopedEnv env("HOST_PROC", value.c_str());
    EXPECT_EQ(HostProcPath("meminfo"), value + "/meminfo");
  }
  ScopedEnv env("HOST_PROC", "/p0/../q");
  EXPECT_EQ(HostProcPath("meminfo"), "/q/meminfo");
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace common
