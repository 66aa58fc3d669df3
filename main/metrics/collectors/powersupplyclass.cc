/*
 * Reads each power supply's sysfs directory into a PowerSupply and writes the result as metric
 * families. One table, kFigures, drives both halves: ReadPowerSupplies uses it to find and scale
 * the numeric attributes, and the collector walks it again to write one family after another. The
 * family name ties a stored value to its table row. Text attributes take a separate path through
 * kInfo and end up as labels of a single info series. All reading is done before the first write,
 * so a failed read writes no part of the output.
 */
#include "main/metrics/collectors/powersupplyclass.h"

#include "internal/common/env.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {
namespace {

// The class's units are µA, µV, µW, µWh, µAh, tenths of a degree Celsius and seconds (the kernel's
// Documentation/ABI/testing/sysfs-class-power); each figure is divided into its family's unit.
// Families without a unit in their names keep node exporter's names and scale for them.
struct Figure {
  // The attribute's file name inside the supply's directory, which may differ from the family's
  // name: cycle_count feeds node_power_supply_cyclecount.
  std::string_view file;
  // Its name is also the key under which ReadPowerSupplies stores the value, so it has to be
  // unique in kFigures.
  Family family;
  // The raw integer is divided by this; 1 leaves flags, percentages, counts and seconds as they
  // are.
  double divisor;
};
// For the micro units: 12000000 µV / 1e6 gives 12 V.
constexpr double kMicro = 1e6;
// For temperatures: a raw 250 / 10 gives 25 degrees Celsius.
constexpr double kTenths = 10;
// The rows' order is the order of the families in the output, which the test compares as a whole.
// A new row is enough to have an attribute both read and written. Two rows with the same family
// name would write each of their values twice, because the collector matches values by name.
constexpr Figure kFigures[] = {
    {"authentic",
     {"node_power_supply_authentic", Type::kGauge,
      "Whether the battery is genuine (1) or not (0), as its driver tells."},
     1},
    {"calibrate",
     {"node_power_supply_calibrate", Type::kGauge,
      "Whether the battery is being calibrated (1) or not (0)."},
     1},
    {"capacity",
     {"node_power_supply_capacity", Type::kGauge, "Charge left, in percent of full."},
     1},
    {"capacity_alert_max",
     {"node_power_supply_capacity_alert_max", Type::kGauge,
      "Capacity in percent above which the supply raises an alert."},
     1},
    {"capacity_alert_min",
     {"node_power_supply_capacity_alert_min", Type::kGauge,
      "Capacity in percent below which the supply raises an alert."},
     1},
    {"cycle_count",
     {"node_power_supply_cyclecount", Type::kGauge, "Charge cycles the battery has been through."},
     1},
    {"online",
     {"node_power_supply_online", Type::kGauge,
      "Whether the supply is connected and gives power (non-zero) or not (0)."},
     1},
    {"present",
     {"node_power_supply_present", Type::kGauge, "Whether the battery is present (1) or not (0)."},
     1},
    {"time_to_empty_now",
     {"node_power_supply_time_to_empty_seconds", Type::kGauge,
      "Seconds until the battery is empty, as its driver estimates."},
     1},
    {"time_to_full_now",
     {"node_power_supply_time_to_full_seconds", Type::kGauge,
      "Seconds until the battery is full, as its driver estimates."},
     1},
    {"current_boot",
     {"node_power_supply_current_boot", Type::kGauge, "Current at boot, in amperes."},
     kMicro},
    {"current_max",
     {"node_power_supply_current_max", Type::kGauge, "Highest current, in amperes."},
     kMicro},
    {"current_now",
     {"node_power_supply_current_ampere", Type::kGauge, "Current now, in amperes."},
     kMicro},
    {"energy_empty",
     {"node_power_supply_energy_empty", Type::kGauge,
      "Energy held when the battery counts as empty, in watt-hours."},
     kMicro},
    {"energy_empty_design",
     {"node_power_supply_energy_empty_design", Type::kGauge,
      "Energy held at empty by design, in watt-hours."},
     kMicro},
    {"energy_full",
     {"node_power_supply_energy_full", Type::kGauge, "Energy held when full, in watt-hours."},
     kMicro},
    {"energy_full_design",
     {"node_power_supply_energy_full_design", Type::kGauge,
      "Energy held when full by design, in watt-hours."},
     kMicro},
    {"energy_now",
     {"node_power_supply_energy_watthour", Type::kGauge, "Energy held now, in watt-hours."},
     kMicro},
    {"voltage_boot",
     {"node_power_supply_voltage_boot", Type::kGauge, "Voltage at boot, in volts."},
     kMicro},
    {"voltage_max",
     {"node_power_supply_voltage_max", Type::kGauge, "Highest voltage, in volts."},
     kMicro},
    {"voltage_max_design",
     {"node_power_supply_voltage_max_design", Type::kGauge, "Highest voltage by design, in volts."},
     kMicro},
    {"voltage_min",
     {"node_power_supply_voltage_min", Type::kGauge, "Lowest voltage, in volts."},
     kMicro},
    {"voltage_min_design",
     {"node_power_supply_voltage_min_design", Type::kGauge, "Lowest voltage by design, in volts."},
     kMicro},
    {"voltage_now",
     {"node_power_supply_voltage_volt", Type::kGauge, "Voltage now, in volts."},
     kMicro},
    {"voltage_ocv",
     {"node_power_supply_voltage_ocv", Type::kGauge, "Open-circuit voltage, in volts."},
     kMicro},
    {"charge_control_limit",
     {"node_power_supply_charge_control_limit", Type::kGauge,
      "Charge control limit now: the driver's figure in millionths."},
     kMicro},
    {"charge_control_limit_max",
     {"node_power_supply_charge_control_limit_max", Type::kGauge,
      "Highest charge control limit: the driver's figure in millionths."},
     kMicro},
    {"charge_counter",
     {"node_power_supply_charge_counter", Type::kGauge, "Charge counter, in ampere-hours."},
     kMicro},
    {"charge_empty",
     {"node_power_supply_charge_empty", Type::kGauge,
      "Charge held when the battery counts as empty, in ampere-hours."},
     kMicro},
    {"charge_empty_design",
     {"node_power_supply_charge_empty_design", Type::kGauge,
      "Charge held at empty by design, in ampere-hours."},
     kMicro},
    {"charge_full",
     {"node_power_supply_charge_full", Type::kGauge, "Charge held when full, in ampere-hours."},
     kMicro},
    {"charge_full_design",
     {"node_power_supply_charge_full_design", Type::kGauge,
      "Charge held when full by design, in ampere-hours."},
     kMicro},
    {"charge_now",
     {"node_power_supply_charge_ampere", Type::kGauge, "Charge held now, in ampere-hours."},
     kMicro},
    {"charge_term_current",
     {"node_power_supply_charge_term_current", Type::kGauge,
      "Current at which charging ends, in amperes."},
     kMicro},
    {"constant_charge_current",
     {"node_power_supply_constant_charge_current", Type::kGauge,
      "Constant charging current set now, in amperes."},
     kMicro},
    {"constant_charge_current_max",
     {"node_power_supply_constant_charge_current_max", Type::kGauge,
      "Highest constant charging current, in amperes."},
     kMicro},
    {"constant_charge_voltage",
     {"node_power_supply_constant_charge_voltage", Type::kGauge,
      "Constant charging voltage set now, in volts."},
     kMicro},
    {"constant_charge_voltage_max",
     {"node_power_supply_constant_charge_voltage_max", Type::kGauge,
      "Highest constant charging voltage, in volts."},
     kMicro},
    {"precharge_current",
     {"node_power_supply_precharge_current", Type::kGauge,
      "Current of the pre-charge phase, in amperes."},
     kMicro},
    {"input_current_limit",
     {"node_power_supply_input_current_limit", Type::kGauge,
      "Limit of the input current, in amperes."},
     kMicro},
    {"power_now",
     {"node_power_supply_power_watt", Type::kGauge, "Power flowing now, in watts."},
     kMicro},
    {"temp",
     {"node_power_supply_temp_celsius", Type::kGauge,
      "Temperature of the supply, in degrees Celsius."},
     kTenths},
    {"temp_alert_max",
     {"node_power_supply_temp_alert_max_celsius", Type::kGauge,
      "Temperature above which the supply raises an alert, in degrees Celsius."},
     kTenths},
    {"temp_alert_min",
     {"node_power_supply_temp_alert_min_celsius", Type::kGauge,
      "Temperature below which the supply raises an alert, in degrees Celsius."},
     kTenths},
    {"temp_ambient",
     {"node_power_supply_temp_ambient_celsius", Type::kGauge,
      "Temperature around the supply, in degrees Celsius."},
     kTenths},
    {"temp_ambient_max",
     {"node_power_supply_temp_ambient_max_celsius", Type::kGauge,
      "Highest temperature around the supply, in degrees Celsius."},
     kTenths},
    {"temp_ambient_min",
     {"node_power_supply_temp_ambient_min_celsius", Type::kGauge,
      "Lowest temperature around the supply, in degrees Celsius."},
     kTenths},
    {"temp_max",
     {"node_power_supply_temp_max_celsius", Type::kGauge,
      "Highest temperature of the supply, in degrees Celsius."},
     kTenths},
    {"temp_min",
     {"node_power_supply_temp_min_celsius", Type::kGauge,
      "Lowest temperature of the supply, in degrees Celsius."},
     kTenths},
};

// Text attributes that label node_power_supply_info, in label-name order.
constexpr std::string_view kInfo[] = {
    "capacity_level", "charge_type", "health",     "manufacturer", "model_name", "scope",
    "serial_number",  "status",      "technology", "type",         "usb_type",
};

}  // namespace

// Gathers the numbers and texts of one supply at a time. The first error ends the whole reading
// and drops the supplies already gathered, so a caller gets either the complete list or an error.
std::expected<std::vector<PowerSupply>, common::Error> ReadPowerSupplies(const std::string& dir) {
  const auto names = DirectoryEntries(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<PowerSupply> supplies;
  for (const std::string& name : *names) {
    std::string base = dir;
    base.append("/").append(name).append("/");
    // Passes over stray plain files. Entries of a sysfs class are symbolic links to device
    // directories; the trailing slash in base makes the path lookup follow them.
    if (!IsDirectory(base)) continue;
    PowerSupply s;
    s.Name = name;
    for (const Figure& f : kFigures) {
      // Signed, because some figures go below zero: current_now can be negative while a battery
      // discharges, and temperatures can be below freezing. The result has two layers: an error
      // ends the reading, while an empty optional only means that this supply has no such figure.
      const auto read = AttributeSigned(base + std::string(f.file));
      if (!read) return std::unexpected(read.error());
      if (const std::optional<std::int64_t>& v = *read) {
        // A current_now of -1500000 is stored as -1.5. The name is kept as a view, which stays
        // valid after the return because it refers to the constant table and not to a local
        // string.
        s.Values.emplace_back(f.family.name, static_cast<double>(*v) / f.divisor);
      }
    }
    // Following kInfo's order is what keeps Info in label-name order, as the header promises.
    for (const std::string_view label : kInfo) {
      auto read = AttributeText(base + std::string(label));
      if (!read) return std::unexpected(std::move(read.error()));
      // An absent attribute adds no label at all, rather than an empty one, so supplies can carry
      // different label sets: a mains adapter may have only its type.
      if (std::optional<std::string>& text = *read) s.Info.emplace_back(label, std::move(*text));
    }
    supplies.push_back(std::move(s));
  }
  return supplies;
}

namespace collectors {

// Writes the figures family by family and then the info series, from a single reading of the
// class.
std::expected<void, common::Error> Powersupplyclass(Context& ctx) {
  static constexpr Family kInfoFamily{"node_power_supply_info", Type::kGauge,
                                      "The power supply's text attributes as labels, always 1."};
  // Must come before the first Begin: an error returned here leaves ctx.out untouched.
  const auto supplies = ReadPowerSupplies(common::HostSysPath("class/power_supply"));
  if (!supplies) return std::unexpected(supplies.error());
  // Families are the outer loop because the text format wants all samples of a family together
  // under one header. Looping over supplies first would scatter them.
  for (const Figure& f : kFigures) {
    // Called for every row, even when no supply has the figure; the test's expected text shows no
    // header for such families.
    ctx.out.Begin(f.family);
    for (const PowerSupply& s : *supplies) {
      for (const auto& [family, value] : s.Values) {
        // Values has no entry for a lacking attribute, so its positions don't line up with
        // kFigures and the match has to go by name. A battery with only capacity and online holds
        // them at 0 and 1, though their rows are further down the table.
        if (family == f.family.name) ctx.out.Add({{"power_supply", s.Name}}, value);
      }
    }
  }
  ctx.out.Begin(kInfoFamily);
  std::vector<Label> labels;
  for (const PowerSupply& s : *supplies) {
    // The vector is reused from supply to supply. Assigning replaces the previous supply's labels,
    // which would otherwise run on into this one, and puts power_supply first.
    labels.assign({{"power_supply", s.Name}});
    for (const auto& [label, text] : s.Info) labels.push_back({label, text});
    // Reached for every supply, so one without any text attribute still gets an info series with
    // power_supply as its only label.
    ctx.out.Add(labels, 1);
  }
  return {};
}

}  // namespace collectors
}  // namespace app::metrics
