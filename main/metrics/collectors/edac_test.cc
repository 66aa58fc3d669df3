/*
 * Runs the edac collector over a fixture tree with two controllers and compares its entire text,
 * so the order of families, controllers and rows is checked along with the values. The collector
 * is looked up by name, which also covers its registration.
 */
#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The fixture follows Documentation/ABI/testing/sysfs-devices-edac and the csrow directories of
// Documentation/admin-guide/ras.rst: counters as plain decimals.
TEST(EdacCollector, CountsPerControllerAndRow) {
  const auto got = testing::RunCollector(FindCollector("edac")->collect,
                                         testing::Tree("edac", "two_controllers"));
  // Stops here on an error, since comparing the text would then only hide the cause.
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // The totals do not match the rows on purpose of the check: controller 0 reports 5 correctable
  // errors while its rows hold 3, 4 and 2. A collector that summed the rows would print 9 and
  // fail.
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_edac_correctable_errors_total counter
node_edac_correctable_errors_total{controller="0"} 5
node_edac_correctable_errors_total{controller="1"} 0
# TYPE node_edac_uncorrectable_errors_total counter
node_edac_uncorrectable_errors_total{controller="0"} 1
node_edac_uncorrectable_errors_total{controller="1"} 0
# TYPE node_edac_csrow_correctable_errors_total counter
node_edac_csrow_correctable_errors_total{controller="0",csrow="0"} 3
node_edac_csrow_correctable_errors_total{controller="0",csrow="1"} 4
node_edac_csrow_correctable_errors_total{controller="0",csrow="unknown"} 2
node_edac_csrow_correctable_errors_total{controller="1",csrow="0"} 3
node_edac_csrow_correctable_errors_total{controller="1",csrow="1"} 4
node_edac_csrow_correctable_errors_total{controller="1",csrow="unknown"} 0
# TYPE node_edac_csrow_uncorrectable_errors_total counter
node_edac_csrow_uncorrectable_errors_total{controller="0",csrow="0"} 0
node_edac_csrow_uncorrectable_errors_total{controller="0",csrow="1"} 1
node_edac_csrow_uncorrectable_errors_total{controller="0",csrow="unknown"} 0
node_edac_csrow_uncorrectable_errors_total{controller="1",csrow="0"} 0
node_edac_csrow_uncorrectable_errors_total{controller="1",csrow="1"} 1
node_edac_csrow_uncorrectable_errors_total{controller="1",csrow="unknown"} 0
)");
  testing::ExpectNothingWithoutSource("edac");
}

}  // namespace
}  // namespace app::metrics
