#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The fixture is the sysfs layout of Documentation/networking/bonding.rst (bonding_masters,
// bonding/slaves, bonding_slave/mii_status). bond0 reaches two slaves through lower_<name> links
// and one through the older slave_<name>; one of them is down. A master listed in bonding_masters that has gone since is passed over.
TEST(BondingCollector, CountsSlavesAndThoseUp) {
  const auto got = testing::RunCollector(FindCollector("bonding")->collect,
                                         testing::Tree("bonding", "two_bonds"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_bonding_slaves gauge
node_bonding_slaves{master="bond0"} 3
node_bonding_slaves{master="bond2"} 1
# TYPE node_bonding_active gauge
node_bonding_active{master="bond0"} 2
node_bonding_active{master="bond2"} 1
)");
  for (const char* tree : {"absent", "master_gone"}) {
    SCOPED_TRACE(tree);
    const auto none =
        testing::RunCollector(FindCollector("bonding")->collect, testing::Tree("bonding", tree));
    EXPECT_FALSE(none.error);
    EXPECT_EQ(none.text, "");
  }
}

}  // namespace
}  // namespace app::metrics
