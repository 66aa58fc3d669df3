/*
 * Checks the netstat reading at three levels: the default field filter against a regular
 * expression, the file readers against fixture trees and files written on the spot, and the
 * collector's exposition text. Fixture readings go through ReadNetstat, which sorts by name, while
 * the rewritten files go straight to the reader of one file, which appends in file order. Failures
 * are compared as full messages, path and line number included, so a change of wording in the
 * readers has to be made here too.
 */
#include "main/metrics/collectors/netstat.h"

#include <regex>
#include <utility>

#include <gtest/gtest.h>

#include "internal/common/testing/scratch_dir.h"
#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/netstat/") + name + "/proc";
}

// Lets a test see the fields the default set leaves out, such as Tcp_MaxConn.
bool keepAll(std::string_view) {
  return true;
}

// node exporter's default --collector.netstat.fields, as its --help prints it.
const std::regex kPeerFields(
    "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|"
    "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts)|Tcp_(ActiveOpens|InSegs|OutSegs|"
    "OutRsts|PassiveOpens|RetransSegs|CurrEstab)|Udp6?_(InDatagrams|OutDatagrams|NoPorts|"
    "RcvbufErrors|SndbufErrors))$");

TEST(DefaultNetstatField, SelectsWhatThePeersDefaultExpressionSelects) {
  // Read with keepAll, since the names the default filter should refuse have to be among those
  // judged below.
  const auto all = ReadNetstat(fixture("host"), keepAll);
  // error() may be asked only when there is no value; the streamed part runs only if the assertion
  // fails.
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 403u);  // every counter of this kernel's three files
  std::vector<std::string> names;
  for (const auto& c : *all) names.push_back(c.Name);
  // Names at the edges of the expression. An empty protocol (_InErrors), an unknown one
  // (Foo_InErrs) and a bare prefix (TcpExt_Listen) match it; the other six do not, for instance
  // Tcp_InErrsX for its last letter and Icmp66_InMsgs for its second 6.
  for (const char* odd : {"_InErrors", "Foo_InErrs", "Tcp_InErrsX", "TcpExt_Listen", "Ip6_InOctet",
                          "Udp6_NoPortsX", "XTcp_InSegs", "IcmpMsg_InType3", "Icmp66_InMsgs"}) {
    names.emplace_back(odd);
  }
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    // Equality covers both directions: a name wrongly taken fails just as one wrongly left out.
    EXPECT_EQ(DefaultNetstatField(n), std::regex_match(n, kPeerFields));
  }
}

TEST(ReadNetstat, GivesTheDefaultFieldsOfAllThreeFiles) {
  // From the fixture's files, one by one.
  const std::pair<const char*, double> want[] = {
      {"Icmp6_InErrors", 1},
      {"Icmp6_InMsgs", 1},
      {"Icmp6_OutMsgs", 9},
      {"Icmp_InErrors", 0},
      {"Icmp_InMsgs", 81},
      {"Icmp_OutMsgs", 80},
      {"Ip6_InOctets", 7256},
      {"Ip6_OutOctets", 8008},
      {"IpExt_InOctets", 221821675},
      {"IpExt_OutOctets", 31822676},
      {"Ip_Forwarding", 2},
      {"TcpExt_ListenDrops", 0},
      {"TcpExt_ListenOverflows", 0},
      {"TcpExt_SyncookiesFailed", 0},
      {"TcpExt_SyncookiesRecv", 0},
      {"TcpExt_SyncookiesSent", 0},
      {"TcpExt_TCPSynRetrans", 0},
      {"TcpExt_TCPTimeouts", 2},
      {"Tcp_ActiveOpens", 349},
      {"Tcp_CurrEstab", 0},
      {"Tcp_InErrs", 0},
      {"Tcp_InSegs", 8532},
      {"Tcp_OutRsts", 22},
      {"Tcp_OutSegs", 6296},
      {"Tcp_PassiveOpens", 332},
      {"Tcp_RetransSegs", 2},
      {"Udp6_InDatagrams", 0},
      {"Udp6_InErrors", 0},
      {"Udp6_NoPorts", 0},
      {"Udp6_OutDatagrams", 0},
      {"Udp6_RcvbufErrors", 0},
      {"Udp6_SndbufErrors", 0},
      {"UdpLite6_InErrors", 0},
      {"UdpLite_InErrors", 0},
      {"Udp_InDatagrams", 42},
      {"Udp_InErrors", 0},
      {"Udp_NoPorts", 80},
      {"Udp_OutDatagrams", 123},
      {"Udp_RcvbufErrors", 0},
      {"Udp_SndbufErrors", 0},
  };
  const auto got = ReadNetstat(fixture("host"));
  ASSERT_TRUE(got) << got.error().message;
  // Has to end the test on a difference, since the loop indexes got by the length of want. The
  // table is in byte order, as the reading is: digits sort before capitals and capitals before the
  // underscore, hence Icmp6_ before Icmp_ and TcpExt_ before Tcp_.
  ASSERT_EQ(got->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*got)[i].Name, want[i].first);
    EXPECT_EQ((*got)[i].Value, want[i].second) << want[i].first;
  }

  // Without IPv6 the snmp6 counters go, and nothing fails.
  const auto v4 = ReadNetstat(fixture("no_ipv6"));
  ASSERT_TRUE(v4) << v4.error().message;
  // The 12 are the table's names whose protocol ends in 6: three of Icmp6, two of Ip6, six of Udp6
  // and one of UdpLite6. The other 28 stay.
  EXPECT_EQ(v4->size(), std::size(want) - 12);
  // Finding no counters gives an empty list and not an error; value() would throw on an error and
  // so fail the test.
  EXPECT_TRUE(ReadNetstat(fixture("absent")).value().empty());

  // MaxConn is no default field, so its value shows only with keepAll. By name it sorts after
  // ActiveOpens and before RtoAlgorithm, which puts it at index 1.
  const auto negative = ReadNetstat(fixture("negative"), keepAll);
  ASSERT_TRUE(negative);
  ASSERT_EQ(negative->size(), 3u);
  EXPECT_EQ((*negative)[1].Name, "Tcp_MaxConn");
  // The kernel prints -1 here when there is no fixed limit, so counters have to be parsed as
  // signed numbers.
  EXPECT_EQ((*negative)[1].Value, -1);
}

TEST(ReadNetstat, MalformedFilesFail) {
  // The want column is what follows the file's path in the message. In bad_name the field has to
  // be one the default set keeps: Udp-x_InErrors passes the filter by its ending, and only then is
  // the name itself refused.
  const struct {
    const char* name;
    const char* file;
    const char* want;
  } cases[] = {
      {"counts_differ", "netstat", " line 2: more names than values"},
      {"protocols_differ", "netstat",
       R"( line 2: values of "IpExt:" follow the names of "TcpExt:")"},
      {"no_values", "netstat", " line 3: no values follow"},
      {"bad_value", "snmp", R"( line 2: parseCounter: parsing "1x": invalid syntax)"},
      {"snmp6_three_fields", "snmp6", " line 2: not a name and a value"},
      {"bad_name", "snmp", R"( line 2: no metric name: "Udp-x_InErrors")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadNetstat(fixture(c.name));
    // Ends the test at the first file that reads without a failure, as error() below needs a
    // failed result.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + "/net/" + c.file + c.want);
  }
}

// "Name=Value " for each counter, or the error after the path.
std::string render(const std::expected<void, common::Error>& r, const std::string& path,
                   const std::vector<NamedCounter>& got) {
  // Dropping the path lets the table hold messages that do not depend on the scratch directory.
  // Counters appended before the failure are not looked at.
  if (!r) return r.error().message.substr(path.size());
  std::string text;
  for (const auto& c : got) {
    // The cast keeps decimals out of the text: to_string gives "3.000000" for a double 3, and the
    // table says "3".
    text += c.Name + "=" + std::to_string(static_cast<long long>(c.Value)) + " ";
  }
  return text;
}

// The names a file holds are judged once and remembered: each reading below follows the one
// before it in the same file, so a remembered judgement that outlived a change would show.
TEST(ReadNetstat, ReadingsInARowFollowTheFileAsItIsNow) {
  // One directory serves the whole table, so rows with the same file name write to the same path.
  // A directory for each row would hide a judgement remembered from the row before.
  common::testing::ScratchDir dir;
  // The order of the rows matters. The third has the names of the second in another order, so 7
  // and 9 land on InSegs and ActiveOpens only if the names are judged anew. Good rows after
  // failing ones show that a failure does not spoil the next reading.
  const struct {
    const char* file;  // snmp in pairs of lines, snmp6 a counter a line
    const char* text;
    const char* want;
  } readings[] = {
      {"snmp", "Tcp: ActiveOpens RtoMin InSegs\nTcp: 1 2 3\n", "Tcp_ActiveOpens=1 Tcp_InSegs=3 "},
      {"snmp", "Tcp: ActiveOpens RtoMin InSegs\nTcp: 4 5 6\n", "Tcp_ActiveOpens=4 Tcp_InSegs=6 "},
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nTcp: 7 8 9\n", "Tcp_InSegs=7 Tcp_ActiveOpens=9 "},
      // A field passed over is never read as a number.
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nTcp: 7 x 9\n", "Tcp_InSegs=7 Tcp_ActiveOpens=9 "},
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nTcp: 7 8 y\n",
       R"( line 2: parseCounter: parsing "y": invalid syntax)"},
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nTcp: 7 8\n", " line 2: more names than values"},
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nTcp: 7 8 9 10\n",
       " line 2: more values than names"},
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nTcp: 1 2 3\n\nUdp: RtoMin NoPorts\nUdp: 4 5\n",
       "Tcp_InSegs=1 Tcp_ActiveOpens=3 Udp_NoPorts=5 "},
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nTcp: 1 2 3\nUdp: NoPorts\nUdp: 6 7\n",
       " line 4: more values than names"},
      {"snmp", "Tcp: InSegs RtoMin ActiveOpens\nUdp: 1 2 3\n",
       R"( line 2: values of "Udp:" follow the names of "Tcp:")"},
      {"snmp", "Tcp: InSegs\nTcp: 8\n", "Tcp_InSegs=8 "},

      {"snmp6", "Ip6InOctets 10\nIp6Foo 3\n", "Ip6_InOctets=10 "},
      {"snmp6", "Ip6InOctets 11\nIp6Foo 3\n", "Ip6_InOctets=11 "},
      {"snmp6", "Ip6Foo 3\nIp6InOctets 12\n", "Ip6_InOctets=12 "},
      {"snmp6", "Ip6Foo x\nIp6InOctets 13\n", "Ip6_InOctets=13 "},
      {"snmp6", "Ip6Foo 1\nIp6InOctets z\n",
       R"( line 2: parseCounter: parsing "z": invalid syntax)"},
      {"snmp6", "Ip6Foo 1\nIp6InOctets 1 2\n", " line 2: not a name and a value"},
      {"snmp6", "\nIp6Foo 1\nUdp6NoPorts 4\nIp6InOctets 14\n", "Udp6_NoPorts=4 Ip6_InOctets=14 "},
  };
  for (const auto& c : readings) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.Write(c.file, c.text);
    // Has to be new for each row, because the readers append to what is there.
    std::vector<NamedCounter> got;
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    const auto read = std::string_view(c.file) == "snmp6"
                          ? ReadSnmp6(path, DefaultNetstatField, got)
                          : ReadProtocolPairs(path, DefaultNetstatField, got);
    EXPECT_EQ(render(read, path, got), c.want);
  }
}

TEST(NetstatCollector, WritesUntypedFamiliesWithHelp) {
  // Only one counter of this fixture is kept, so the whole output can be compared and an extra
  // family or sample would show.
  const auto got = testing::RunCollector(FindCollector("netstat")->collect,
                                         testing::Tree("netstat", "negative"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // Of RtoAlgorithm, MaxConn and ActiveOpens only the last is a default field.
  EXPECT_EQ(
      got.text,
      "# HELP node_netstat_Tcp_ActiveOpens Tcp counter ActiveOpens of the kernel's network "
      "stack.\n# TYPE node_netstat_Tcp_ActiveOpens untyped\nnode_netstat_Tcp_ActiveOpens 12\n");

  const auto host =
      testing::RunCollector(FindCollector("netstat")->collect, testing::Tree("netstat", "host"));
  ASSERT_FALSE(host.error) << testing::ErrorText(host.error);
  // Found as one block, which also proves that help, type and sample stand together in this order.
  EXPECT_NE(host.text.find("# HELP node_netstat_TcpExt_ListenDrops TcpExt counter ListenDrops of "
                           "the kernel's network stack.\n"
                           "# TYPE node_netstat_TcpExt_ListenDrops untyped\n"
                           "node_netstat_TcpExt_ListenDrops 0\n"),
            std::string::npos);
  // The line breaks at both ends pin the whole line: a longer number would not match, nor would
  // 2.21821675e+08.
  EXPECT_NE(host.text.find("\nnode_netstat_IpExt_InOctets 221821675\n"), std::string::npos);
  EXPECT_NE(host.text.find("\nnode_netstat_Icmp6_OutMsgs 9\n"), std::string::npos);
}

}  // namespace
}  // namespace app::metrics
