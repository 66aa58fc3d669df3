#include "main/metrics/collectors/udp_queues.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name, const char* file = "udp") {
  return std::string(TESTDATA_DIR "/udp_queues/") + name + "/proc/net/" + file;
}

TEST(ReadUdpQueues, SumsTheQueuesOfEverySocket) {
  const auto v4 = ReadUdpQueues(fixture("two_sockets"));
  ASSERT_TRUE(v4 && v4->has_value()) << (v4 ? "" : v4.error().message);
  EXPECT_EQ((*v4)->Tx, 0x101u);
  EXPECT_EQ((*v4)->Rx, 0x2au);
  const auto v6 = ReadUdpQueues(fixture("two_sockets", "udp6"));
  ASSERT_TRUE(v6 && v6->has_value());
  EXPECT_EQ((*v6)->Tx, 0u);
  EXPECT_EQ((*v6)->Rx, 1024u);

  const auto empty = ReadUdpQueues(fixture("header_only"));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->Tx + (*empty)->Rx, 0u);
  EXPECT_EQ(ReadUdpQueues(fixture("header_only", "udp6")).value(), std::nullopt);
}

TEST(ReadUdpQueues, MalformedLinesFail) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"short_line", " line 2: fewer than 5 columns"},
      {"no_colon", R"( line 2: no tx_queue:rx_queue: "0000010000000020")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadUdpQueues(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}


TEST(UdpQueuesCollector, WritesBothFamiliesOfAddresses) {
  const auto got = testing::RunCollector(FindCollector("udp_queues")->collect,
                                         testing::Tree("udp_queues", "two_sockets"));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_udp_queues gauge
node_udp_queues{ip="v4",queue="rx"} 42
node_udp_queues{ip="v4",queue="tx"} 257
node_udp_queues{ip="v6",queue="rx"} 1024
node_udp_queues{ip="v6",queue="tx"} 0
)");
  const auto v4 = testing::RunCollector(FindCollector("udp_queues")->collect,
                                        testing::Tree("udp_queues", "header_only"));
  EXPECT_EQ(testing::WithoutHelp(v4.text), R"(# TYPE node_udp_queues gauge
node_udp_queues{ip="v4",queue="rx"} 0
node_udp_queues{ip="v4",queue="tx"} 0
)");
}

}  // namespace
}  // namespace app::metrics
