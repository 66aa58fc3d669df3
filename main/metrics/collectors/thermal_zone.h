#pragma once
// The thermal_zone collector: the temperature of each thermal zone (node_thermal_zone_temp, in
// degrees Celsius) and the state of each cooling device against its highest
// (node_cooling_device_cur_state, node_cooling_device_max_state), from class/thermal in sysfs.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct ThermalZone {
  std::string Zone;  // the number of thermal_zoneN
  std::string Type;
  double Celsius = 0;
};

struct CoolingDevice {
  std::string Name;  // the number of cooling_deviceN
  std::string Type;
  std::int64_t CurState = 0;
  std::int64_t MaxState = 0;
};

struct Thermal {
  std::vector<ThermalZone> Zones;
  std::vector<CoolingDevice> CoolingDevices;
};

// Every thermal_zoneN and cooling_deviceN under `dir` (class/thermal in sysfs), in number order. A
// zone whose sensor cannot be read now (or a device whose states cannot) is left out; a value that
// is not a number fails the reading.
[[nodiscard]] std::expected<Thermal, common::Error> ReadThermal(const std::string& dir);

}  // namespace app::metrics
