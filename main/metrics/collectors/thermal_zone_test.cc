/*
 * Tests thermal readings at two levels: ReadThermal called directly on fixture trees, and the
 * registered collector by the text it writes. Both use the same laptop tree, so a failure in the
 * second test alone points to the writing and not the reading.
 */
#include "main/metrics/collectors/thermal_zone.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The fixture follows the kernel's Documentation/ABI/testing/sysfs-class-thermal and
// Documentation/driver-api/thermal/sysfs-api.rst: temp in millidegrees Celsius, cur_state and
// max_state as plain numbers.
TEST(ReadThermal, ZonesAndCoolingDevices) {
  const auto t = ReadThermal(TESTDATA_DIR "/thermal_zone/laptop/sys/class/thermal");
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->Zones.size(), 2u);  // thermal_zone2's sensor gives no temp
  EXPECT_EQ(t->Zones[0].Zone, "0");
  EXPECT_EQ(t->Zones[0].Type, "x86_pkg_temp");
  EXPECT_EQ(t->Zones[0].Celsius, 45);
  EXPECT_EQ(t->Zones[1].Zone, "1");
  // Negative and fractional at once, so it catches a lost sign or an integer division. 45 and -5.5
  // are exact in binary, which lets doubles be compared for equality.
  EXPECT_EQ(t->Zones[1].Celsius, -5.5);
  ASSERT_EQ(t->CoolingDevices.size(), 2u);
  EXPECT_EQ(t->CoolingDevices[0].Name, "0");
  EXPECT_EQ(t->CoolingDevices[0].Type, "Processor");
  EXPECT_EQ(t->CoolingDevices[0].CurState, 0);
  EXPECT_EQ(t->CoolingDevices[0].MaxState, 10);
  // A state of -1 is a value like any other and must not be taken for a missing one.
  EXPECT_EQ(t->CoolingDevices[1].CurState, -1);

  // Finding nothing is a success with both lists empty, not an error.
  const auto none = ReadThermal(TESTDATA_DIR "/thermal_zone/absent/sys/class/thermal");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Zones.empty() && none->CoolingDevices.empty());
  const auto bad = ReadThermal(TESTDATA_DIR "/thermal_zone/not_number/sys/class/thermal");
  ASSERT_FALSE(bad);
  // The message must name the attribute's full path and quote the text that did not parse, so that
  // the culprit can be found from the error alone.
  EXPECT_EQ(bad.error().message, TESTDATA_DIR
            "/thermal_zone/not_number/sys/class/thermal/"
            R"(thermal_zone0/temp: parseInt: parsing "hot": )"
            "invalid syntax");
}

TEST(ThermalZoneCollector, WritesZonesAndCoolingDevices) {
  const auto got = testing::RunCollector(FindCollector("thermal_zone")->collect,
                                         testing::Tree("thermal_zone", "laptop"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // Samples follow number order within a family, and the zone without a temperature leaves no
  // trace, not even an empty sample.
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_thermal_zone_temp gauge
node_thermal_zone_temp{type="x86_pkg_temp",zone="0"} 45
node_thermal_zone_temp{type="acpitz",zone="1"} -5.5
# TYPE node_cooling_device_cur_state gauge
node_cooling_device_cur_state{name="0",type="Processor"} 0
node_cooling_device_cur_state{name="1",type="intel_powerclamp"} -1
# TYPE node_cooling_device_max_state gauge
node_cooling_device_max_state{name="0",type="Processor"} 10
node_cooling_device_max_state{name="1",type="intel_powerclamp"} 50
)");
}

}  // namespace
}  // namespace app::metrics
