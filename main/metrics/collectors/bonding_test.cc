#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// bond0 reaches two slaves through lower_<name> links and one through the older slave_<name>; one
// of them is down. bond1 is listed in bonding_masters but has gone.
TEST(BondingCollector, CountsSlavesAndThoseUp) {
  const auto got = testing::RunCollector(FindCollector("bonding")->collect,
                                         testing::Tree("bonding", "two_bonds"));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_bonding_slaves gauge
node_bonding_slaves{master="bond0"} 3
node_bonding_slaves{master="bond2"} 1
# TYPE node_bonding_active gauge
node_bonding_active{master="bond0"} 2
node_bonding_active{master="bond2"} 1
)");
  const auto none = testing::RunCollector(FindCollector("bonding")->collect,
                                          testing::Tree("bonding", "absent"));
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.text, "");
}

}  // namespace
}  // namespace app::metrics
