#include "main/metrics/collectors/udp_queues.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name, const char* file = "udp") {
  return std::string(TESTDATA_DIR "/udp_queues/") + name + "/proc/net/" + file;
}

TEST(ReadUdpQueues, SumsTheQueuesOfEverySocket) {
  using Queues = std::optional<UdpQueues>;
  EXPECT_EQ(ReadUdpQueues(fixture("two_sockets")).value(), Queues(UdpQueues{0x101, 0x2a}));
  EXPECT_EQ(ReadUdpQueues(fixture("two_sockets", "udp6")).value(), Queues(UdpQueues{0, 1024}));
  EXPECT_EQ(ReadUdpQueues(fixture("header_only")).value(), Queues(UdpQueues{0, 0}));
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
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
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
