/*
 * Runs the registered rapl collector over a fixture sysfs tree and compares its whole output, HELP
 * lines aside, as one string. That pins the grouping of zones into families, the order of families
 * and samples, and the scaling to joules together. The same collector is then run through the
 * shared check for a host without its source.
 */
#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The zones of Documentation/power/powercap/powercap.rst: packages with their core, uncore and
// dram subzones, an MMIO package zone, psys, and the control type directory, which counts nothing.
TEST(RaplCollector, OneFamilyPerKindOfZone) {
  const std::string tree = testing::Tree("rapl", "intel");
  const auto got = testing::RunCollector(FindCollector("rapl")->collect, tree);
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  const std::string p = tree + "/sys/class/powercap/";
  // The MMIO package and "intel-rapl:0" both have index 0, so the path label is what keeps their
  // samples apart. A count of 24468409809 microjoules comes out as 24468.409809.
  EXPECT_EQ(testing::WithoutHelp(got.text),
            "# TYPE node_rapl_package_joules_total counter\n"
            "node_rapl_package_joules_total{index=\"0\",path=\"" + p + "intel-rapl-mmio:0\"} 7e-06\n"
            "node_rapl_package_joules_total{index=\"0\",path=\"" + p + "intel-rapl:0\"} 24468.409809\n"
            "node_rapl_package_joules_total{index=\"1\",path=\"" + p + "intel-rapl:1\"} 1e-04\n"
            "# TYPE node_rapl_core_joules_total counter\n"
            "node_rapl_core_joules_total{index=\"0\",path=\"" + p + "intel-rapl:0:0\"} 7823.551427\n"
            "# TYPE node_rapl_uncore_joules_total counter\n"
            "node_rapl_uncore_joules_total{index=\"0\",path=\"" + p + "intel-rapl:0:1\"} 0.001024\n"
            "# TYPE node_rapl_dram_joules_total counter\n"
            "node_rapl_dram_joules_total{index=\"0\",path=\"" + p + "intel-rapl:0:2\"} 5.5e-05\n"
            "# TYPE node_rapl_psys_joules_total counter\n"
            "node_rapl_psys_joules_total{index=\"0\",path=\"" + p + "intel-rapl:2\"} 9e-06\n");
  testing::ExpectNothingWithoutSource("rapl");
}

}  // namespace
}  // namespace app::metrics
