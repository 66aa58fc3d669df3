#include "main/metrics/collectors/powersupplyclass.h"

#include "main/metrics/collectors/source.h"

namespace app::metrics {
namespace {

// The class's units are µA, µV, µW, µWh, µAh, tenths of a degree Celsius and seconds (see the
// kernel's Documentation/ABI/testing/sysfs-class-power); each figure is divided into its family's
// unit. Families without a unit in their names keep node exporter's names for them.
struct Figure {
  std::string_view file;
  std::string_view family;
  double divisor;
};
constexpr double kMicro = 1e6;
constexpr double kTenths = 10;
constexpr Figure kFigures[] = {
    {"authentic", "authentic", 1},
    {"calibrate", "calibrate", 1},
    {"capacity", "capacity", 1},
    {"capacity_alert_max", "capacity_alert_max", 1},
    {"capacity_alert_min", "capacity_alert_min", 1},
    {"cycle_count", "cyclecount", 1},
    {"online", "online", 1},
    {"present", "present", 1},
    {"time_to_empty_now", "time_to_empty_seconds", 1},
    {"time_to_full_now", "time_to_full_seconds", 1},
    {"current_boot", "current_boot", kMicro},
    {"current_max", "current_max", kMicro},
    {"current_now", "current_ampere", kMicro},
    {"energy_empty", "energy_empty", kMicro},
    {"energy_empty_design", "energy_empty_design", kMicro},
    {"energy_full", "energy_full", kMicro},
    {"energy_full_design", "energy_full_design", kMicro},
    {"energy_now", "energy_watthour", kMicro},
    {"voltage_boot", "voltage_boot", kMicro},
    {"voltage_max", "voltage_max", kMicro},
    {"voltage_max_design", "voltage_max_design", kMicro},
    {"voltage_min", "voltage_min", kMicro},
    {"voltage_min_design", "voltage_min_design", kMicro},
    {"voltage_now", "voltage_volt", kMicro},
    {"voltage_ocv", "voltage_ocv", kMicro},
    {"charge_control_limit", "charge_control_limit", kMicro},
    {"charge_control_limit_max", "charge_control_limit_max", kMicro},
    {"charge_counter", "charge_counter", kMicro},
    {"charge_empty", "charge_empty", kMicro},
    {"charge_empty_design", "charge_empty_design", kMicro},
    {"charge_full", "charge_full", kMicro},
    {"charge_full_design", "charge_full_design", kMicro},
    {"charge_now", "charge_ampere", kMicro},
    {"charge_term_current", "charge_term_current", kMicro},
    {"constant_charge_current", "constant_charge_current", kMicro},
    {"constant_charge_current_max", "constant_charge_current_max", kMicro},
    {"constant_charge_voltage", "constant_charge_voltage", kMicro},
    {"constant_charge_voltage_max", "constant_charge_voltage_max", kMicro},
    {"precharge_current", "precharge_current", kMicro},
    {"input_current_limit", "input_current_limit", kMicro},
    {"power_now", "power_watt", kMicro},
    {"temp", "temp_celsius", kTenths},
    {"temp_alert_max", "temp_alert_max_celsius", kTenths},
    {"temp_alert_min", "temp_alert_min_celsius", kTenths},
    {"temp_ambient", "temp_ambient_celsius", kTenths},
    {"temp_ambient_max", "temp_ambient_max_celsius", kTenths},
    {"temp_ambient_min", "temp_ambient_min_celsius", kTenths},
    {"temp_max", "temp_max_celsius", kTenths},
    {"temp_min", "temp_min_celsius", kTenths},
};

// Text attributes that label node_power_supply_info, in label-name order.
constexpr std::string_view kInfo[] = {
    "capacity_level", "charge_type",   "health", "manufacturer", "model_name",
    "scope",          "serial_number", "status", "technology",   "type",
    "usb_type",
};

}  // namespace

std::expected<std::vector<PowerSupply>, common::Error> ReadPowerSupplies(const std::string& sys) {
  const std::string dir = sys + "/class/power_supply/";
  const auto names = DirectoryEntries(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<PowerSupply> supplies;
  for (const std::string& name : *names) {
    const std::string base = dir + name + "/";
    if (!IsDirectory(base)) continue;
    PowerSupply s;
    s.Name = name;
    for (const Figure& f : kFigures) {
      const auto v = ReadSignedAttribute(base + std::string(f.file));
      if (!v) return std::unexpected(v.error());
      if (*v) s.Values.emplace_back(f.family, static_cast<double>(**v) / f.divisor);
    }
    for (const std::string_view label : kInfo) {
      auto text = ReadAttribute(base + std::string(label));
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text) s.Info.emplace_back(label, std::move(**text));
    }
    supplies.push_back(std::move(s));
  }
  return supplies;
}

}  // namespace app::metrics
