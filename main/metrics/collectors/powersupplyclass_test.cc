#include "main/metrics/collectors/powersupplyclass.h"

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

// The fixture follows the kernel's Documentation/ABI/testing/sysfs-class-power: µV, µA, µW, µWh,
// tenths of a degree Celsius, seconds, and text attributes such as status and technology.
TEST(ReadPowerSupplies, ScalesFiguresAndKeepsTextAsInfo) {
  const auto supplies = ReadPowerSupplies(TESTDATA_DIR "/powersupplyclass/laptop");
  ASSERT_TRUE(supplies) << supplies.error().message;
  ASSERT_EQ(supplies->size(), 2u);  // the stray README is no supply

  const PowerSupply& ac = (*supplies)[0];
  EXPECT_EQ(ac.Name, "AC");
  ASSERT_EQ(ac.Values.size(), 1u);
  EXPECT_EQ(ac.Values[0].first, "online");
  EXPECT_EQ(ac.Values[0].second, 1);
  ASSERT_EQ(ac.Info.size(), 1u);
  EXPECT_EQ(ac.Info[0], (std::pair<std::string_view, std::string>{"type", "Mains"}));

  const PowerSupply& bat = (*supplies)[1];
  EXPECT_EQ(bat.Name, "BAT0");
  std::string values;
  for (const auto& [family, v] : bat.Values) values += std::string(family) + "=" + std::to_string(v) + " ";
  // voltage_avg has no family of its own.
  EXPECT_EQ(values,
            "capacity=87.000000 cyclecount=123.000000 present=1.000000 "
            "time_to_empty_seconds=3600.000000 current_ampere=-1.500000 energy_full=50.000000 "
            "energy_full_design=57.000000 energy_watthour=40.000000 voltage_min_design=11.100000 "
            "voltage_volt=12.000000 power_watt=18.000000 temp_celsius=25.000000 ");
  std::string info;
  for (const auto& [label, text] : bat.Info) info += std::string(label) + "=" + text + ",";
  EXPECT_EQ(info,
            "capacity_level=Normal,health=Good,manufacturer=ACME,model_name=X 100,scope=System,"
            "serial_number=0042,status=Discharging,technology=Li-ion,type=Battery,");

  EXPECT_TRUE(ReadPowerSupplies(TESTDATA_DIR "/powersupplyclass/absent").value().empty());
  const auto bad = ReadPowerSupplies(TESTDATA_DIR "/powersupplyclass/not_number");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, TESTDATA_DIR "/powersupplyclass/not_number/class/power_supply/"
                                              R"(BAT0/capacity: parseInt: parsing "unknown": )"
                                              "invalid syntax");
}

}  // namespace
}  // namespace app::metrics
