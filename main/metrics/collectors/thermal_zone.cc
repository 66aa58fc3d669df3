/*
 * Reads thermal zones and cooling devices from a sysfs class directory and writes them as three
 * gauge families. ReadThermal gathers everything into one Thermal, and the collector starts
 * writing only when that has succeeded, so a failed reading leaves no partial families. Attribute
 * reads have three outcomes: an error ends the whole reading, an empty optional means there is no
 * value now, and otherwise the value is used.
 */
#include "main/metrics/collectors/thermal_zone.h"

#include <optional>
#include <utility>

#include "internal/common/env.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<Thermal, common::Error> ReadThermal(const std::string& dir) {
  Thermal t;
  // Zones report millidegrees Celsius in temp (Documentation/ABI/testing/sysfs-class-thermal).
  const auto zones = NumberedEntries(dir, "thermal_zone");
  if (!zones) return std::unexpected(zones.error());
  for (const std::string& n : *zones) {
    std::string base = dir;
    // n is only the number as text: "0" gives dir/thermal_zone0/.
    base.append("/thermal_zone").append(n).append("/");
    const auto read = AttributeSigned(base + "temp");
    if (!read) return std::unexpected(read.error());
    const std::optional<std::int64_t>& millidegrees = *read;
    // Checked before type is read, so a zone without a temperature cannot fail the reading through
    // its type.
    if (!millidegrees) continue;
    auto type = AttributeText(base + "type");
    if (!type) return std::unexpected(std::move(type.error()));
    // Dividing as a double keeps the fraction: -5500 gives -5.5, where integer division would give
    // -5. A zone without a type keeps its place with an empty one.
    t.Zones.push_back(
        {n, std::move(*type).value_or(""), static_cast<double>(*millidegrees) / 1000});
  }
  const auto devices = NumberedEntries(dir, "cooling_device");
  if (!devices) return std::unexpected(devices.error());
  for (const std::string& n : *devices) {
    std::string base = dir;
    base.append("/cooling_device").append(n).append("/");
    const auto read_cur = AttributeSigned(base + "cur_state");
    if (!read_cur) return std::unexpected(read_cur.error());
    const auto read_max = AttributeSigned(base + "max_state");
    if (!read_max) return std::unexpected(read_max.error());
    const std::optional<std::int64_t>& cur = *read_cur;
    const std::optional<std::int64_t>& max = *read_max;
    // Both states are needed, so that a device appears in both families or in neither.
    if (!cur || !max) continue;
    auto type = AttributeText(base + "type");
    if (!type) return std::unexpected(std::move(type.error()));
    t.CoolingDevices.push_back({n, std::move(*type).value_or(""), *cur, *max});
  }
  return t;
}

namespace collectors {

std::expected<void, common::Error> ThermalZone(Context& ctx) {
  static constexpr Family kTemp{"node_thermal_zone_temp", Type::kGauge,
                                "Temperature of the thermal zone, in degrees Celsius."};
  static constexpr Family kCur{"node_cooling_device_cur_state", Type::kGauge,
                               "The cooling device's state now (0 is off)."};
  static constexpr Family kMax{"node_cooling_device_max_state", Type::kGauge,
                               "The cooling device's highest state."};
  const auto t = ReadThermal(common::HostSysPath("class/thermal"));
  if (!t) return std::unexpected(t.error());
  ctx.out.Begin(kTemp);
  // Qualified because inside collectors the plain name ThermalZone means this function, not the
  // struct.
  for (const metrics::ThermalZone& z : t->Zones)
    ctx.out.Add({{"type", z.Type}, {"zone", z.Zone}}, z.Celsius);
  ctx.out.Begin(kCur);
  for (const CoolingDevice& d : t->CoolingDevices) {
    ctx.out.Add({{"name", d.Name}, {"type", d.Type}}, d.CurState);
  }
  // A second pass over the same devices, since the text format wants all samples of a family
  // together.
  ctx.out.Begin(kMax);
  for (const CoolingDevice& d : t->CoolingDevices) {
    ctx.out.Add({{"name", d.Name}, {"type", d.Type}}, d.MaxState);
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
