#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The attributes are those drivers/nvme/host/sysfs.c creates; serial and model are padded with
// blanks as the controller reports them. A controller lacking some has empty labels for them.
TEST(NvmeCollector, OneInfoSeriesPerController) {
  const auto got = testing::RunCollector(FindCollector("nvme")->collect,
                                         testing::Tree("nvme", "two_controllers"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_nvme_info gauge
node_nvme_info{device="nvme0",firmware_revision="5B2QGXA7",model="Samsung SSD 980 PRO 1TB",serial="S4EWNX0R123456",state="live"} 1
node_nvme_info{device="nvme1",firmware_revision="K4110410",model="INTEL SSDPEK1W060GA",serial="PHBT7350",state="resetting"} 1
)");
  const auto partial = testing::RunCollector(FindCollector("nvme")->collect,
                                             testing::Tree("nvme", "partial"));
  ASSERT_FALSE(partial.error) << testing::ErrorText(partial.error);
  EXPECT_EQ(testing::WithoutHelp(partial.text), R"(# TYPE node_nvme_info gauge
node_nvme_info{device="nvme2",firmware_revision="",model="Virtual NVMe",serial="",state=""} 1
)");
  testing::ExpectNothingWithoutSource("nvme");
}

}  // namespace
}  // namespace app::metrics
