#pragma once
// The hwmon collector: every reading of the hardware monitoring chips under class/hwmon in sysfs,
// in node exporter's families: node_hwmon_<type>[_<item>]_<unit> labelled with the chip and the
// sensor (node_hwmon_temp_celsius, node_hwmon_fan_rpm, node_hwmon_in_max_volts, ...), with
// node_hwmon_chip_names and node_hwmon_sensor_label naming chips and sensors. The files follow
// Documentation/hwmon/sysfs-interface.rst and Documentation/ABI/testing/sysfs-class-hwmon:
// <type><n>_<item>, one fixed-point number each, millivolts, millidegrees, microwatts and so on.

#include <optional>
#include <string>
#include <string_view>

#include "main/metrics/exposition.h"

namespace app::metrics {

// Where one hwmon attribute file goes: its family, the sensor label, and the factor that turns
// the file's number into the family's unit.
struct HwmonAttribute {
  std::string Family;  // without "node_hwmon_"
  std::string Sensor;  // temp1, fan2, in0; beep_enable0 for the chip-wide switch
  double Scale = 1;
  Type Kind = Type::kGauge;
  bool Label = false;  // <type><n>_label: the sensor's name, not a reading
};

// The attribute file `name` as a reading, or nullopt for a file that is none (name, uevent,
// a type hwmon does not define, a name of another shape).
[[nodiscard]] std::optional<HwmonAttribute> ParseHwmonAttribute(std::string_view name);

// A chip or device name as a label: lower case, everything but letters, digits, ':' and '_'
// turned into '_'.
[[nodiscard]] std::string HwmonLabelName(std::string_view name);

}  // namespace app::metrics
