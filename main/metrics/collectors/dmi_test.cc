#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The attributes of drivers/firmware/dmi-id.c; the fixture lacks the serial numbers, the UUID and
// bios_release, as an unprivileged reader of an older kernel sees them.
TEST(DmiCollector, LabelsWhatTheFirmwareGives) {
  const auto got = testing::RunCollector(FindCollector("dmi")->collect,
                                         testing::Tree("dmi", "desktop"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text),
            "# TYPE node_dmi_info gauge\n"
            R"(node_dmi_info{bios_date="03/14/2023",bios_vendor="American Megatrends International, LLC.",)"
            R"(bios_version="F22",board_asset_tag="Default string",board_name="B550 AORUS ELITE",)"
            R"(board_vendor="Gigabyte Technology Co., Ltd.",board_version="x.x",)"
            R"(chassis_asset_tag="Default string",chassis_serial="",chassis_vendor="Default string",)"
            R"(chassis_version="Default string",product_family="B550 MB",)"
            R"(product_name="B550 AORUS ELITE",product_sku="Default string",product_version="-CF",)"
            R"(system_vendor="Gigabyte Technology Co., Ltd."} 1)"
            "\n");
  testing::ExpectNothingWithoutSource("dmi");
}

}  // namespace
}  // namespace app::metrics
