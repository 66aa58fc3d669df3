#pragma once
// The powersupplyclass collector: batteries, mains adapters and UPSes the kernel's power supply
// class knows (node_power_supply_<figure>{power_supply} in amperes, volts, watts, watt-hours,
// degrees Celsius and seconds, and node_power_supply_info with the text attributes as labels),
// from class/power_supply in sysfs.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct PowerSupply {
  std::string Name;  // the directory's name, as the power_supply label
  // The family's name, with the value in the family's unit.
  std::vector<std::pair<std::string_view, double>> Values;
  // Label name and text, in label-name order; "type" among them when the supply has one.
  std::vector<std::pair<std::string_view, std::string>> Info;
};

// Every supply under `dir` (class/power_supply in sysfs), by name. An attribute the supply lacks,
// or whose driver cannot give it now, is left out; one that is not a number fails the reading.
[[nodiscard]] std::expected<std::vector<PowerSupply>, common::Error> ReadPowerSupplies(
    const std::string& dir);

}  // namespace app::metrics
