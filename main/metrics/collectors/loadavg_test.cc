/*
 * Runs the loadavg collector over a fixture tree and compares its complete output, so the order of
 * the families, their HELP and TYPE lines and the number format (2, not 2.0) are all pinned.
 */
#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

TEST(LoadavgCollector, WritesTheThreeAverages) {
  const auto got = RunCollector(FindCollector("loadavg")->collect, Tree("loadavg", "typical"));
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_EQ(got.text, R"(# HELP node_load1 Load average over the last minute.
# TYPE node_load1 gauge
node_load1 0.5
# HELP node_load5 Load average over the last 5 minutes.
# TYPE node_load5 gauge
node_load5 1.25
# HELP node_load15 Load average over the last 15 minutes.
# TYPE node_load15 gauge
node_load15 2
)");
}

}  // namespace
}  // namespace app::metrics
