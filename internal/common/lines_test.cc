#include "internal/common/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

using Lines = std::vector<std::string>;

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/lines/") + name;
}

TEST(ReadLinesOffsetN, SplitsAtLineFeeds) {
  const struct {
    const char* file;
    std::uint64_t offset;
    std::int64_t n;
    Lines want;
  } cases[] = {
      {"unterminated_last_line", 0, -1, {"alpha", "beta"}},
      {"empty", 0, -1, {}},
      {"two_line_feeds", 0, -1, {"", ""}},
      {"crlf", 0, -1, {"alpha\r", "beta\r"}},
      {"blanks_kept", 0, -1, {" \tpad \t"}},
      {"four_lines", 2, 1, {"gamma"}},
      {"four_lines", 1, -1, {"beta", "gamma", "delta"}},
      {"four_lines", 0, 2, {"alpha", "beta"}},
      {"four_lines", 0, 0, {}},
      {"four_lines", 9, -1, {}},
      {"four_lines", 3, INT64_MAX, {"delta"}},
      {"four_lines", UINT64_MAX, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " offset " + std::to_string(c.offset) + " n " +
                 std::to_string(c.n));
    auto got = ReadLinesOffsetN(fixture(c.file), c.offset, c.n);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(ReadLinesOffsetN, LinesLongerThanTheBuffer) {
  auto got = ReadLines(fixture("longer_than_buffer"));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.value, (Lines{std::string(5000, 'x'), std::string(9000, 'y'), "short"}));
}

TEST(ReadLinesOffsetN, MissingFileGivesOneEmptyLineAndOpenError) {
  const std::string path = fixture("does_not_exist");
  for (const std::int64_t n : {-1, 0, 1}) {
    SCOPED_TRACE(n);
    auto got = ReadLinesOffsetN(path, 0, n);
    EXPECT_EQ(got.value, Lines{""});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "open " + path + ": no such file or directory");
  }
}

// Only regular files are read; a directory fails with the error its read would give.
TEST(ReadLinesOffsetN, DirectoryGivesEmptyListAndItsError) {
  auto got = ReadLines(TESTDATA_DIR);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, std::string("read ") + TESTDATA_DIR + ": is a directory");
  EXPECT_TRUE(got.value.empty());
}

TEST(ReadLinesOffsetN, PathNotADirectoryNamesItsError) {
  const std::string path = fixture("empty") + "/x";
  auto got = ReadLines(path);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "open " + path + ": not a directory");
}

// Read system calls made by this process so far; costs exactly one read itself.
long readCalls() {
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto at = text.find("syscr: ");
  if (at == std::string_view::npos) return -1;
  return std::strtol(buf + at + 7, nullptr, 10);
}

TEST(ReadLinesOffsetN, ReadsOnlyAsFarAsNeeded) {
  const long probe_a = readCalls();
  const long probe_b = readCalls();
  if (probe_a < 0) GTEST_SKIP() << "/proc/self/io not readable";
  const long probe = probe_b - probe_a;  // the cost of a probe itself
  const struct {
    const char* file;
    std::int64_t n;
    long reads;
  } cases[] = {
      {"four_lines", 1, 1},          // the first line feed is in the first buffer
      {"four_lines", 0, 0},          // nothing asked, nothing read
      {"four_lines", -1, 2},         // the data, then end of file
      {"longer_than_buffer", 1, 2},  // a 5000-byte first line needs a second buffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " n " + std::to_string(c.n));
    const long before = readCalls();
    auto got = ReadLinesOffsetN(fixture(c.file), 0, c.n);
    const long after = readCalls();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(after - before - probe, c.reads);
  }
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace common
