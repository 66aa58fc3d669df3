/*
 * Checks the parsing of interface counter tables against fixture files, files written on the spot
 * and the running machine's own table. Most tests hand a path straight to
 * IOCountersByFileWithContext, while the IOCounters tests go through HOST_PROC and so cover how
 * the path is built. Expected values are literals, except where two live readings are compared.
 * Failing input is judged on both halves of the result: the message and the records kept from the
 * lines before it.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/hostfile.h"
#include "internal/common/testing/odd_file.h"
#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/scratch_dir.h"

namespace net {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

using common::testing::ScopedEnv;

// Each fixture directory is laid out like a proc root, so the same directory can also be given as
// HOST_PROC, as FindsNetDevUnderHostProc does with two_interfaces.
std::string devFile(const char* dir) {
  return std::string(TESTDATA_DIR "/") + dir + "/net/dev";
}

// Keeps the order of the records, so one comparison checks their names, their count and their
// order.
std::vector<std::string> names(const std::vector<IOCountersStat>& cs) {
  std::vector<std::string> out;
  out.reserve(cs.size());
  for (const auto& c : cs) out.push_back(c.Name);
  return out;
}

TEST(IOCountersByFile, ReadsTheColumnsOfEachInterface) {
  auto got = IOCountersByFileWithContext({}, true, devFile("two_interfaces"));
  ASSERT_FALSE(got.error) << got.error->message;
  // This also fixes the size at two, without which the index 1 below could be out of range.
  ASSERT_EQ(names(got.value), (std::vector<std::string>{"lo", "eth0"}));
  const IOCountersStat& eth = got.value[1];
  // All ten values of eth0 differ, so two columns swapped in the column table would show up here.
  EXPECT_EQ(eth.BytesRecv, 1000u);
  EXPECT_EQ(eth.PacketsRecv, 20u);
  EXPECT_EQ(eth.Errin, 1u);
  EXPECT_EQ(eth.Dropin, 2u);
  EXPECT_EQ(eth.Fifoin, 3u);
  EXPECT_EQ(eth.BytesSent, 2000u);
  EXPECT_EQ(eth.PacketsSent, 40u);
  EXPECT_EQ(eth.Errout, 4u);
  EXPECT_EQ(eth.Dropout, 5u);
  EXPECT_EQ(eth.Fifoout, 6u);
}

TEST(IOCountersByFile, SumsEveryInterfaceLoopbackIncluded) {
  auto got = IOCountersByFileWithContext({}, false, devFile("two_interfaces"));
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.value.size(), 1u);
  const IOCountersStat& all = got.value[0];
  EXPECT_EQ(all.Name, "all");
  // eth0 holds 1000 and 20 of the receive totals, so lo adds 100 bytes and 10 packets; a sum that
  // left loopback out would stop at 1000.
  EXPECT_EQ(all.BytesRecv, 1100u);
  EXPECT_EQ(all.BytesSent, 2100u);
  EXPECT_EQ(all.PacketsRecv, 30u);
  EXPECT_EQ(all.PacketsSent, 50u);
  EXPECT_EQ(all.Errin, 1u);
  EXPECT_EQ(all.Errout, 4u);
  EXPECT_EQ(all.Dropin, 2u);
  EXPECT_EQ(all.Dropout, 5u);

  // Unsigned addition wraps without an error, so a sum past the maximum still comes back as an
  // ordinary record.
  auto wrapped = IOCountersByFileWithContext({}, false, devFile("sums_wrap"));
  ASSERT_FALSE(wrapped.error);
  EXPECT_EQ(wrapped.value[0].BytesRecv, 1u);  // 2^64 - 1 + 2, modulo 2^64
}

TEST(IOCountersByFile, WhichLinesCount) {
  using Names = std::vector<std::string>;
  const struct {
    const char* dir;
    Names want;
  } cases[] = {
      {"headers_only", {}},
      {"headers_with_numbers", {"eth0"}},  // the first two lines are skipped whatever they hold
      {"skipped_lines", {"eth0"}},         // no colon, or only blanks before it
      {"colon_in_name", {"vlan:1"}},
      {"unterminated_last_line", {"lo"}},
      {"one_line", {}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Each fixture is read in both modes: the list shows which lines were taken, and the sum must
    // be one record even when that list is empty.
    auto per = IOCountersByFileWithContext({}, true, devFile(c.dir));
    ASSERT_FALSE(per.error) << per.error->message;
    EXPECT_EQ(names(per.value), c.want);
    auto all = IOCountersByFileWithContext({}, false, devFile(c.dir));
    ASSERT_FALSE(all.error);
    ASSERT_EQ(all.value.size(), 1u);
    EXPECT_EQ(all.value[0].Name, "all");
    if (c.want.empty()) {
      // With no interface to add, the record named "all" keeps the zeros it was initialised with.
      EXPECT_EQ(all.value[0].BytesRecv + all.value[0].BytesSent, 0u);
    }
  }
}

// The kernel's blanks-and-digits form and any other white space between the columns read alike.
TEST(IOCountersByFile, SeparatorsDoNotChangeTheCounters) {
  // Two lines, because the reader drops the first two whatever they hold; with fewer, the first
  // eth0 line would be lost.
  const std::string header = "Inter-|   Receive\n face |bytes\n";
  // Apart from index 8, each value is its index plus one, so a misread column shows which one was
  // taken. Index 8 holds 19 nines, the longest number plainColumns accepts.
  const std::string counters[] = {
      "1",  "2",  "3",  "4",  "5",  "6",  "7", "8", "9999999999999999999",
      "10", "11", "12", "13", "14", "15", "16"};
  const auto join = [&](const std::string& sep) {
    std::string line = "  eth0:";
    for (const auto& c : counters) line += sep + c;
    return line + "\n";
  };
  common::testing::ScratchDir dir;
  const std::string plain = dir.Write("plain", header + join(" ") + join("   "));
  // A tab is neither a blank nor a digit, so plainColumns gives up and the general split reads
  // these lines. The second line adds a no-break space, which has to separate fields too.
  const std::string tabs = dir.Write("tabs", header + join("\t") + join(" \t\u00a0"));
  auto want = IOCountersByFileWithContext({}, true, plain);
  auto got = IOCountersByFileWithContext({}, true, tabs);
  ASSERT_FALSE(want.error) << want.error->message;
  ASSERT_FALSE(got.error) << got.error->message;
  ASSERT_EQ(want.value.size(), 2u);
  ASSERT_EQ(got.value.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got.value[i].BytesRecv, 1u);
    EXPECT_EQ(want.value[i].BytesRecv, 1u);
    EXPECT_EQ(got.value[i].BytesSent, 9999999999999999999u);
    EXPECT_EQ(want.value[i].BytesSent, 9999999999999999999u);
    EXPECT_EQ(want.value[i].Fifoout, 13u);
    EXPECT_EQ(got.value[i].Fifoout, 13u);
    EXPECT_EQ(want.value[i].Dropout, 12u);
    EXPECT_EQ(got.value[i].Dropout, 12u);
  }
  // A stray byte after a number fails as before, with the field it spoils.
  const std::string bad = dir.Write("bad", header + "  eth0: 1 2 3 4 5 6 7 8 9x 10 11 12 13\n");
  // plainColumns stops at the x after the 9 and returns false. The general way then parses columns
  // 0 to 4 without trouble, and column 8 is the first to fail.
  auto failed = IOCountersByFileWithContext({}, false, bad);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, R"(parseUint: parsing "9x": invalid syntax)");
}

// The maximum has 20 digits, one more than plainColumns takes, so this value is read through
// parseUint.
TEST(IOCountersByFile, CounterAtMaximumParses) {
  auto got = IOCountersByFileWithContext({}, true, devFile("max_counter"));
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].BytesRecv, UINT64_MAX);
}

TEST(IOCountersByFile, ParseFailureKeepsTheInterfacesBefore) {
  const struct {
    const char* dir;
    std::vector<std::string> before;
    const char* want;
  } cases[] = {
      {"counter_out_of_range",
       {},
       R"(parseUint: parsing "18446744073709551616": value out of range)"},
      {"signed_counter", {}, R"(parseUint: parsing "+5": invalid syntax)"},
      {"decimal_point", {}, R"(parseUint: parsing "1.5": invalid syntax)"},
      {"third_line_bad", {"lo", "eth0"}, R"(parseUint: parsing "x": invalid syntax)"},
      {"short_line", {"lo"}, R"(parseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // A parse error returns before the branch on pernic, so the records must be the same for both
    // values.
    for (const bool pernic : {true, false}) {
      SCOPED_TRACE(pernic);
      auto got = IOCountersByFileWithContext({}, pernic, devFile(c.dir));
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->message, c.want);
      EXPECT_EQ(names(got.value), c.before);  // per interface, also when the sum was asked for
    }
  }
}

TEST(IOCounters, FindsNetDevUnderHostProc) {
  {
    // The block ends this ScopedEnv before the next one sets the same variable.
    ScopedEnv env("HOST_PROC", TESTDATA_DIR "/two_interfaces");
    auto got = IOCounters(false);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.value[0].BytesSent, 2100u);
  }
  ScopedEnv env("HOST_PROC", TESTDATA_DIR "/no_such_dir");
  auto missing = IOCounters(false);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message,
            "open " TESTDATA_DIR "/no_such_dir/net/dev: no such file or directory");
  EXPECT_TRUE(missing.value.empty());
}

TEST(IOCounters, WhatIsNotARegularFileFailsAtOnce) {
  common::testing::ScratchDir dir;
  for (const auto& odd : common::testing::kOddFiles) {
    SCOPED_TRACE(odd.name);
    // Each kind of file gets a proc root of its own, so no case meets what an earlier one created.
    const std::string proc = dir / odd.name;
    ASSERT_TRUE(common::testing::MakeOddFile(odd, proc + "/net/dev"));
    ScopedEnv env("HOST_PROC", proc.c_str());
    auto got = IOCounters(false);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "read " + proc + "/net/dev: " + odd.why);
    EXPECT_TRUE(got.value.empty());
  }
}

// Uses EXPECT, since a fatal ASSERT_* can only stand in a function returning void. Gives 0 when
// there is no interface named lo.
std::uint64_t loopbackSent() {
  auto got = IOCounters(true);
  EXPECT_FALSE(got.error) << got.error->message;
  for (const auto& c : got.value) {
    if (c.Name == "lo") return c.BytesSent;
  }
  return 0;
}

// /proc/net/dev is read through one kept descriptor, and each reading is a new one.
TEST(RealProc, KeptDescriptorSeesCountersMove) {
  ScopedEnv env("HOST_PROC", nullptr);
  // Starts from no kept files, so the count of one below can only come from the reading that
  // follows.
  common::testing::DropKeptFiles();
  const std::uint64_t before = loopbackSent();
  ASSERT_EQ(common::testing::KeptFiles(), 1u);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard: nothing needs to listen for the bytes to be counted
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char payload[1000] = {};
  int sent = 0;
  for (int i = 0; i < 20; ++i) {
    if (::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(sizeof payload)) {
      ++sent;
    }
  }
  ::close(fd);
  if (sent == 0) GTEST_SKIP() << "loopback is not up here";
  // A lower bound, as packet headers and other loopback traffic count too: with all 20 datagrams
  // sent, the counter must grow by at least 20000.
  EXPECT_GE(loopbackSent(), before + static_cast<std::uint64_t>(sent) * sizeof payload);
  // Still one: the second reading must not have kept a second descriptor.
  EXPECT_EQ(common::testing::KeptFiles(), 1u);
  common::testing::DropKeptFiles();
}

TEST(RealProc, NetworkCountersSumToOneRecord) {
  auto got = IOCounters(false);
  ASSERT_FALSE(got.error) << got.error->message;
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].Name, "all");
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace net
