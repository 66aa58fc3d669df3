/*
 * Runs the collector registered as netdev over fixture trees holding a net/dev file and, for some
 * interfaces, sysfs counts. The tests cover the full list of samples with its order, the handling
 * of repeated and odd names, and the exact messages of failures. Unlike netclass, this collector
 * treats its missing source as an error, and one case pins that down.
 */
#include "main/metrics/collectors/netdev.h"

#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

Collect netdev() {
  return FindCollector("netdev")->collect;
}

// lo left out as node exporter leaves it; the sixteen counters of net/dev and, where sysfs has
// it, the packets no protocol took.
TEST(NetdevCollector, WritesEachCounterOfEachKeptInterface) {
  const auto got = RunCollector(netdev(), Tree("netdev", "two_interfaces"));
  ASSERT_FALSE(got.error) << got.Why();
  std::string samples;
  // Drops the comment lines and keeps each sample with its newline; the output must end in a
  // newline for the loop to finish.
  for (std::size_t at = 0; at < got.text.size();) {
    const auto eol = got.text.find('\n', at);
    if (got.text[at] != '#') samples += got.text.substr(at, eol + 1 - at);
    at = eol + 1;
  }
  // Most of eth0's counters differ from one another, so two swapped columns would show. The
  // received bytes of wlan0 are 2^64 - 1, the largest value the counters hold, which must come out
  // with every digit. It has no nohandler line, as a count that could not be read is left out
  // rather than written as 0.
  EXPECT_EQ(samples, R"(node_network_receive_bytes_total{device="eth0"} 5000
node_network_receive_bytes_total{device="wlan0"} 18446744073709551615
node_network_receive_packets_total{device="eth0"} 50
node_network_receive_packets_total{device="wlan0"} 1
node_network_receive_errs_total{device="eth0"} 1
node_network_receive_errs_total{device="wlan0"} 0
node_network_receive_drop_total{device="eth0"} 2
node_network_receive_drop_total{device="wlan0"} 0
node_network_receive_fifo_total{device="eth0"} 3
node_network_receive_fifo_total{device="wlan0"} 0
node_network_receive_frame_total{device="eth0"} 4
node_network_receive_frame_total{device="wlan0"} 0
node_network_receive_compressed_total{device="eth0"} 5
node_network_receive_compressed_total{device="wlan0"} 0
node_network_receive_multicast_total{device="eth0"} 6
node_network_receive_multicast_total{device="wlan0"} 0
node_network_transmit_bytes_total{device="eth0"} 7000
node_network_transmit_bytes_total{device="wlan0"} 2
node_network_transmit_packets_total{device="eth0"} 70
node_network_transmit_packets_total{device="wlan0"} 2
node_network_transmit_errs_total{device="eth0"} 7
node_network_transmit_errs_total{device="wlan0"} 0
node_network_transmit_drop_total{device="eth0"} 8
node_network_transmit_drop_total{device="wlan0"} 0
node_network_transmit_fifo_total{device="eth0"} 9
node_network_transmit_fifo_total{device="wlan0"} 0
node_network_transmit_colls_total{device="eth0"} 10
node_network_transmit_colls_total{device="wlan0"} 0
node_network_transmit_carrier_total{device="eth0"} 11
node_network_transmit_carrier_total{device="wlan0"} 0
node_network_transmit_compressed_total{device="eth0"} 12
node_network_transmit_compressed_total{device="wlan0"} 0
node_network_receive_nohandler_total{device="eth0"} 13
)");
  // The heading lines were stripped above, so one family's are checked here in the full text.
  EXPECT_NE(got.text.find("# HELP node_network_receive_bytes_total Bytes received by the "
                          "interface.\n# TYPE node_network_receive_bytes_total counter\n"),
            std::string::npos);
}

TEST(NetdevCollector, WritesARepeatedInterfaceOnceAndEscapesNames) {
  const auto got = RunCollector(netdev(), Tree("netdev", "repeated_names"));
  ASSERT_FALSE(got.error) << got.Why();
  // The fixture lists e0 twice, with 1 and then 2 bytes: the first line is kept and the second
  // must not appear.
  EXPECT_NE(got.text.find("node_network_receive_bytes_total{device=\"e0\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(got.text.find("node_network_receive_bytes_total{device=\"e0\"} 2\n"),
            std::string::npos);
  // The interface is called we"ird\if; in the label its quote and its backslash each get a
  // backslash in front.
  EXPECT_NE(got.text.find("node_network_receive_bytes_total{device=\"we\\\"ird\\\\if\"} 3\n"),
            std::string::npos);
}

TEST(NetdevCollector, FailsOnAMalformedLineOrWithoutTheFile) {
  const struct {
    const char* tree;
    // A string rather than a literal, since the message for the missing file holds a path built at
    // run time.
    std::string error;
  } cases[] = {
      {"bad_counter", "parseUint: parsing \"1x\": invalid syntax"},
      {"short_line", "net/dev line for e0 has 13 counters, not 16"},
      {"none", "open " + Tree("netdev", "none") + "/proc/net/dev: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Names the tree in a failure's report, as the cases share the same checks.
    SCOPED_TRACE(c.tree);
    const auto got = RunCollector(netdev(), Tree("netdev", c.tree));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.Why(), c.error);
  }
}

}  // namespace
}  // namespace app::metrics
