#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

TEST(NetdevCollector, WritesEachCounterOfEachInterface) {
  const auto got = RunCollector(FindCollector("netdev")->collect, Tree("netdev", "two_interfaces"));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_NE(got.text.find("# TYPE node_network_receive_bytes_total counter\n"
                          "node_network_receive_bytes_total{device=\"lo\"} 1000\n"
                          "node_network_receive_bytes_total{device=\"eth0\"} 5000\n"),
            std::string::npos);
  EXPECT_NE(got.text.find("node_network_transmit_drop_total{device=\"eth0\"} 4\n"),
            std::string::npos);
}

TEST(NetdevCollector, WritesARepeatedInterfaceOnceAndEscapesNames) {
  const auto got = RunCollector(FindCollector("netdev")->collect, Tree("netdev", "repeated_names"));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_NE(got.text.find("node_network_receive_bytes_total{device=\"lo\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(got.text.find("node_network_receive_bytes_total{device=\"lo\"} 2\n"),
            std::string::npos);
  EXPECT_NE(got.text.find("node_network_receive_bytes_total{device=\"we\\\"ird\\\\if\"} 3\n"),
            std::string::npos);
}

TEST(NetdevCollector, FailsWithoutTheFile) {
  const std::string tree = Tree("netdev", "none");
  const auto got = RunCollector(FindCollector("netdev")->collect, tree);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "open " + tree + "/proc/net/dev: no such file or directory");
}

}  // namespace
}  // namespace app::metrics
