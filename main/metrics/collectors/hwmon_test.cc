/*
 * Tests the collector at two levels. A table of file names goes straight through
 * ParseHwmonAttribute, which pins family, sensor label, factor and kind without touching a file;
 * then the collector looked up by name runs over a fixture tree of chips and its text is split
 * into samples. The second test depends on what the first pins: a wrong factor or sensor in the
 * parser shows up there as a wrong value or a missing series.
 */
#include "main/metrics/collectors/hwmon.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// Units as Documentation/hwmon/sysfs-interface.rst gives them: millivolts, millidegrees Celsius,
// milliamperes, microwatts, microjoules, milli-percent; fans in RPM, PWM as 0..255.
TEST(ParseHwmonAttribute, FamilyUnitAndSensor) {
  // A row with an empty family stands for a name the parser has to refuse; its sensor and scale
  // are placeholders that are not compared.
  const struct {
    const char* file;
    const char* family;  // empty: no reading
    const char* sensor;
    // Compared with EXPECT_EQ, so exactly: the parser has to return the very double the literal
    // gives, not one that is merely close.
    double scale;
  } cases[] = {
      {"temp1_input", "temp_celsius", "temp1", 1e-3},
      {"temp2_crit_alarm", "temp_crit_alarm_celsius", "temp2", 1e-3},
      {"temp1_type", "temp_type", "temp1", 1},
      {"temp1_fault", "temp_fault", "temp1", 1},
      {"in0_input", "in_volts", "in0", 1e-3},
      {"in0_beep", "in_beep_enabled", "in0", 1},
      {"cpu0_vid", "cpu_vid_volts", "cpu0", 1e-3},
      {"fan1_input", "fan_rpm", "fan1", 1},
      {"fan1_min", "fan_min_rpm", "fan1", 1},
      {"fan1_pulses", "fan_pulses", "fan1", 1},
      {"fan1_alarm", "fan_alarm", "fan1", 1},
      {"pwm1", "pwm", "pwm1", 1},
      {"pwm1_auto_point1_temp", "pwm_auto_point1_temp", "pwm1", 1},
      {"curr1_max", "curr_max_amps", "curr1", 1e-3},
      {"power1_average", "power_average_watt", "power1", 1e-6},
      {"power1_average_interval", "power_average_interval_seconds", "power1", 1e-3},
      {"power1_accuracy", "power_accuracy", "power1", 1e-6},
      {"energy1_input", "energy_joule_total", "energy1", 1e-6},
      {"humidity1_input", "humidity", "humidity1", 1e-6},
      {"intrusion0_alarm", "intrusion_alarm", "intrusion0", 1},
      {"beep_enable", "beep_enabled", "beep_enable0", 1},
      {"update_interval", "update_interval_seconds", "update_interval0", 1e-3},
      {"vrm", "voltage_regulator_version", "vrm0", 1},
      {"name", "", "", 0},
      {"uevent", "", "", 0},
      {"freq1_input", "", "", 0},           // not a hwmon type
      {"temp_reset_history", "", "", 0},    // chip-wide, no reading
      {"temp1x_input", "", "", 0},
      {"temp1_", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto a = ParseHwmonAttribute(c.file);
    // The optional has to be empty here, and the row ends before anything reads through it.
    if (*c.family == '\0') {
      EXPECT_FALSE(a);
      continue;
    }
    // Records the failure and goes on instead of asserting, so one unparsed name neither hides the
    // rows after it nor lets the lines below dereference an empty optional.
    if (!a) {
      ADD_FAILURE() << "no reading";
      continue;
    }
    EXPECT_EQ(a->Family, c.family);
    EXPECT_EQ(a->Sensor, c.sensor);
    EXPECT_EQ(a->Scale, c.scale);
    // The expected kind is derived from the family's suffix instead of a column:
    // energy_joule_total has to be a counter, while temp_celsius and the other families without
    // "_total" have to be gauges.
    EXPECT_EQ(a->Kind, std::string_view(c.family).ends_with("_total") ? Type::kCounter
                                                                      : Type::kGauge);
  }
  // Kept out of the table because a label file yields a name and no number, so only its flag and
  // sensor matter.
  const auto label = ParseHwmonAttribute("temp3_label");
  EXPECT_TRUE(label && label->Label && label->Sensor == "temp3");
}

// Five chips: coretemp and a Super I/O chip on the platform bus, k10temp on PCI (its chip label
// keeps the bus address), acpitz without a device (labelled by its name) and an old driver whose
// attributes sit in the device's directory and whose name is not the hwmon directory's.
TEST(HwmonCollector, ReadsEveryChip) {
  const auto got = testing::RunCollector(FindCollector("hwmon")->collect,
                                         testing::Tree("hwmon", "chips"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  const auto s = testing::Samples(got.text);
  // Values are in the family's unit, after scaling. The alarm of temp2 reads 0.001 because
  // temp2_crit_alarm carries the same 1e-3 factor as a temperature, which turns a raw 1 into
  // 0.001.
  const std::pair<const char*, const char*> want[] = {
      {R"(node_hwmon_chip_names{chip="platform_coretemp_0",chip_name="coretemp"})", "1"},
      {R"(node_hwmon_chip_names{chip="pci0000:00_0000:00:18_3",chip_name="k10temp"})", "1"},
      {R"(node_hwmon_chip_names{chip="acpitz",chip_name="acpitz"})", "1"},
      {R"(node_hwmon_sensor_label{chip="platform_coretemp_0",label="Package id 0",sensor="temp1"})",
       "1"},
      {R"(node_hwmon_sensor_label{chip="platform_nct6775_656",label="+12V",sensor="in1"})", "1"},
      {R"(node_hwmon_temp_celsius{chip="platform_coretemp_0",sensor="temp1"})", "45"},
      {R"(node_hwmon_temp_celsius{chip="platform_nct6775_656",sensor="temp1"})", "-5.5"},
      {R"(node_hwmon_temp_celsius{chip="pci0000:00_0000:00:18_3",sensor="temp1"})", "51.25"},
      {R"(node_hwmon_temp_celsius{chip="acpitz",sensor="temp1"})", "27.8"},
      {R"(node_hwmon_temp_celsius{chip="platform_it87_552",sensor="temp1"})", "38"},
      {R"(node_hwmon_temp_crit_alarm_celsius{chip="platform_coretemp_0",sensor="temp2"})", "0.001"},
      {R"(node_hwmon_in_volts{chip="platform_nct6775_656",sensor="in0"})", "1.048"},
      {R"(node_hwmon_fan_rpm{chip="platform_it87_552",sensor="fan1"})", "900"},
      {R"(node_hwmon_pwm{chip="platform_nct6775_656",sensor="pwm1"})", "128"},
      {R"(node_hwmon_power_average_watt{chip="platform_nct6775_656",sensor="power1"})", "12.5"},
      {R"(node_hwmon_energy_joule_total{chip="platform_nct6775_656",sensor="energy1"})", "1.234567"},
      {R"(node_hwmon_humidity{chip="platform_nct6775_656",sensor="humidity1"})", "0.045"},
      {R"(node_hwmon_intrusion_alarm{chip="platform_nct6775_656",sensor="intrusion0"})", "1"},
      {R"(node_hwmon_update_interval_seconds{chip="platform_nct6775_656",sensor="update_interval0"})",
       "1"},
  };
  testing::ExpectSamples(s, want);
  // The old driver's chip has no hwmon name; temp7_input holds no number; freq1 is not hwmon's.
  EXPECT_EQ(testing::SeriesOf(s, "node_hwmon_chip_names"), 4u);
  EXPECT_FALSE(s.contains(R"(node_hwmon_temp_celsius{chip="platform_nct6775_656",sensor="temp7"})"));
  // Searches the raw text for the sensor label alone, so a freq1 reading is caught under whatever
  // family name it might be written.
  EXPECT_EQ(got.text.find(R"(sensor="freq1")"), std::string::npos);
  // The samples carry no type, so the counter kind is checked on the TYPE line itself.
  EXPECT_NE(got.text.find("# TYPE node_hwmon_energy_joule_total counter\n"), std::string::npos);
  // The total covers what the table does not name: a series lost or added elsewhere in the tree
  // changes it. It has to be updated whenever the fixture gains or loses a reading.
  EXPECT_EQ(s.size(), 57u);

  testing::ExpectNothingWithoutSource("hwmon");
}

}  // namespace
}  // namespace app::metrics
