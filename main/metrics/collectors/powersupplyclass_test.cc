/*
 * Runs the powersupplyclass collector over fixture trees and checks the text or the error that
 * comes out. The first test covers scaling, order and labels for a mains adapter and a battery;
 * the second covers a tree without the class and one with an unreadable number. ReadPowerSupplies
 * is reached only through the collector.
 */
#include "main/metrics/collectors/powersupplyclass.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;
using testing::WithoutHelp;

// The fixture follows the kernel's Documentation/ABI/testing/sysfs-class-power: µV, µA, µW, µWh,
// tenths of a degree Celsius, seconds, and text attributes such as status and technology. The
// families, their scale and the info labels are node exporter's for the same tree.
TEST(PowersupplyclassCollector, ScalesFiguresAndKeepsTextAsInfo) {
  const auto got =
      RunCollector(FindCollector("powersupplyclass")->collect, Tree("powersupplyclass", "laptop"));
  // Asserted first, so that a failed run reports its error text instead of a long difference
  // against an empty output.
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // voltage_avg has no family; the stray README is no supply.
  EXPECT_EQ(WithoutHelp(got.text), R"(# TYPE node_power_supply_capacity gauge
node_power_supply_capacity{power_supply="BAT0"} 87
# TYPE node_power_supply_cyclecount gauge
node_power_supply_cyclecount{power_supply="BAT0"} 123
# TYPE node_power_supply_online gauge
node_power_supply_online{power_supply="AC"} 1
# TYPE node_power_supply_present gauge
node_power_supply_present{power_supply="BAT0"} 1
# TYPE node_power_supply_time_to_empty_seconds gauge
node_power_supply_time_to_empty_seconds{power_supply="BAT0"} 3600
# TYPE node_power_supply_current_ampere gauge
node_power_supply_current_ampere{power_supply="BAT0"} -1.5
# TYPE node_power_supply_energy_full gauge
node_power_supply_energy_full{power_supply="BAT0"} 50
# TYPE node_power_supply_energy_full_design gauge
node_power_supply_energy_full_design{power_supply="BAT0"} 57
# TYPE node_power_supply_energy_watthour gauge
node_power_supply_energy_watthour{power_supply="BAT0"} 40
# TYPE node_power_supply_voltage_min_design gauge
node_power_supply_voltage_min_design{power_supply="BAT0"} 11.1
# TYPE node_power_supply_voltage_volt gauge
node_power_supply_voltage_volt{power_supply="BAT0"} 12
# TYPE node_power_supply_power_watt gauge
node_power_supply_power_watt{power_supply="BAT0"} 18
# TYPE node_power_supply_temp_celsius gauge
node_power_supply_temp_celsius{power_supply="BAT0"} 25
# TYPE node_power_supply_info gauge
node_power_supply_info{power_supply="AC",type="Mains"} 1
node_power_supply_info{power_supply="BAT0",capacity_level="Normal",health="Good",manufacturer="ACME",model_name="X 100",scope="System",serial_number="0042",status="Discharging",technology="Li-ion",type="Battery"} 1
)");
}

// Sets apart two outcomes that must not be confused: a missing class is an ordinary host and
// succeeds with no output, while an attribute that is present but malformed fails the run.
TEST(PowersupplyclassCollector, NothingWithoutTheClassAndFailsOnANonNumber) {
  const auto none =
      RunCollector(FindCollector("powersupplyclass")->collect, Tree("powersupplyclass", "absent"));
  EXPECT_FALSE(none.error);
  // Not even a header may appear, though the collector calls Begin for each family.
  EXPECT_EQ(none.text, "");
  const std::string tree = Tree("powersupplyclass", "not_number");
  const auto bad = RunCollector(FindCollector("powersupplyclass")->collect, tree);
  // One bad attribute is enough: ReadPowerSupplies returns at the first one.
  ASSERT_TRUE(bad.error);
  // The message has to name the full path of the attribute, so that the supply and the file at
  // fault can be told from it. The tree's own path is put in front because the fixture's location
  // varies.
  EXPECT_EQ(
      testing::ErrorText(bad.error),
      tree +
          R"(/sys/class/power_supply/BAT0/capacity: parseInt: parsing "unknown": invalid syntax)");
}

}  // namespace
}  // namespace app::metrics
