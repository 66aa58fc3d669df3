/*
 * Checks sockstat parsing on fixture directories, then the metrics the registered collector
 * writes. The parsing tests flatten a record to one string with joined(), so a single comparison
 * covers the values, their order and the absence of extras. The fixtures include a host with both
 * files, one with IPv4 alone and one with neither.
 */
#include "main/metrics/collectors/sockstat.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/sockstat/") + name + "/proc";
}

// Keeps the order of Values and ends every entry with a space, which is why the expected strings
// end in one.
std::string joined(const Sockstat& s) {
  std::string out;
  for (const auto& v : s.Values)
    out += v.Protocol + "_" + v.Key + "=" + std::to_string(v.Value) + " ";
  return out;
}

TEST(ReadSockstat, ReadsBothFiles) {
  const auto s = ReadSockstat(fixture("host"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->SocketsUsed, 229);
  EXPECT_EQ(joined(*s),
            "TCP_inuse=4 TCP_orphan=1 TCP_tw=2 TCP_alloc=7 TCP_mem=3 UDP_inuse=5 UDP_mem=8 "
            "UDPLITE_inuse=0 RAW_inuse=1 FRAG_inuse=0 FRAG_memory=0 TCP6_inuse=2 UDP6_inuse=3 "
            "UDPLITE6_inuse=0 RAW6_inuse=0 FRAG6_inuse=0 FRAG6_memory=0 ");

  // No sockstat6 without IPv6; a key the kernel adds later is passed over.
  const auto v4 = ReadSockstat(fixture("v4_only"));
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(joined(*v4), "TCP_inuse=1 TCP_orphan=0 TCP_tw=0 TCP_alloc=1 TCP_mem=0 ");

  const auto none = ReadSockstat(fixture("absent"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->SocketsUsed.has_value());
  EXPECT_TRUE(none->Values.empty());
  // The two readers differ on a missing file: this one tells it apart with nullopt, while
  // ReadSockstat returns an empty record.
  EXPECT_EQ(ReadSockstatFile(fixture("absent") + "/net/sockstat").value(), std::nullopt);
}

// The wanted text starts with the file name because fixture() stops at the proc directory. The
// "bad_value" case names sockstat6, showing that an error in the second file also fails the merged
// read.
TEST(ReadSockstat, MalformedLinesFail) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"odd_pairs", "/net/sockstat line 2: a key without a value"},
      {"bad_value", R"(/net/sockstat6 line 1: parseInt: parsing "x": invalid syntax)"},
      {"no_colon", R"(/net/sockstat line 1: no protocol: "TCP")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadSockstat(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

TEST(SockstatCollector, WritesMemoryInPagesAndBytes) {
  const auto got = testing::RunCollector(FindCollector("sockstat")->collect,
                                         testing::Tree("sockstat", "v4_only"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_sockstat_sockets_used gauge
node_sockstat_sockets_used 3
# TYPE node_sockstat_TCP_inuse gauge
node_sockstat_TCP_inuse 1
# TYPE node_sockstat_TCP_orphan gauge
node_sockstat_TCP_orphan 0
# TYPE node_sockstat_TCP_tw gauge
node_sockstat_TCP_tw 0
# TYPE node_sockstat_TCP_alloc gauge
node_sockstat_TCP_alloc 1
# TYPE node_sockstat_TCP_mem gauge
node_sockstat_TCP_mem 0
# TYPE node_sockstat_TCP_mem_bytes gauge
node_sockstat_TCP_mem_bytes 0
)");
  // The tree above has 0 pages, which would give 0 bytes under any factor, so the conversion is
  // checked on a host whose UDP "mem" is 8.
  const auto host =
      testing::RunCollector(FindCollector("sockstat")->collect, testing::Tree("sockstat", "host"));
  ASSERT_FALSE(host.error) << testing::ErrorText(host.error);
  // The page size is asked of the machine running the test, so the expected number follows it. The
  // newlines on both sides tie the match to a whole sample line, not part of a longer number or a
  // HELP line.
  EXPECT_NE(host.text.find("\nnode_sockstat_UDP_mem_bytes " +
                           std::to_string(8 * ::sysconf(_SC_PAGESIZE)) + "\n"),
            std::string::npos);
  EXPECT_NE(host.text.find("\nnode_sockstat_FRAG6_memory 0\n"), std::string::npos);
}

}  // namespace
}  // namespace app::metrics
