#include "main/metrics/collectors/thermal_zone.h"

#include <optional>
#include <utility>

#include "main/metrics/collectors/source.h"

namespace app::metrics {

std::expected<Thermal, common::Error> ReadThermal(const std::string& sys) {
  const std::string dir = sys + "/class/thermal/";
  Thermal t;
  // Zones report millidegrees Celsius in temp (Documentation/ABI/testing/sysfs-class-thermal).
  const auto zones = NumberedEntries(dir, "thermal_zone");
  if (!zones) return std::unexpected(zones.error());
  for (const std::string& n : *zones) {
    const std::string base = dir + "thermal_zone" + n + "/";
    const auto temp = ReadSignedAttribute(base + "temp");
    if (!temp) return std::unexpected(temp.error());
    if (!*temp) continue;
    auto type = ReadAttribute(base + "type");
    if (!type) return std::unexpected(std::move(type.error()));
    t.Zones.push_back({n, std::move(*type).value_or(""), static_cast<double>(**temp) / 1000});
  }
  const auto devices = NumberedEntries(dir, "cooling_device");
  if (!devices) return std::unexpected(devices.error());
  for (const std::string& n : *devices) {
    const std::string base = dir + "cooling_device" + n + "/";
    const auto cur = ReadSignedAttribute(base + "cur_state");
    if (!cur) return std::unexpected(cur.error());
    const auto max = ReadSignedAttribute(base + "max_state");
    if (!max) return std::unexpected(max.error());
    if (!*cur || !*max) continue;
    auto type = ReadAttribute(base + "type");
    if (!type) return std::unexpected(std::move(type.error()));
    t.CoolingDevices.push_back({n, std::move(*type).value_or(""), **cur, **max});
  }
  return t;
}

}  // namespace app::metrics
