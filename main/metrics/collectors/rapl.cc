// The rapl collector: the energy each RAPL power zone has counted, in joules, one family per kind
// of zone (node_rapl_package_joules_total, node_rapl_core_joules_total, node_rapl_dram_joules_total,
// ...), labelled with the zone's index and its sysfs path, from class/powercap
// (Documentation/power/powercap/powercap.rst, Documentation/ABI/testing/sysfs-class-powercap).
//
// A zone named "package-1" is kind "package", index 1; any other name is the kind itself, index 0.
// Since Linux 5.10 energy_uj is readable by root only: a zone whose counter this process may not
// read is left out rather than failing every scrape of an unprivileged service.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {
namespace {

struct Zone {
  std::string Family;  // node_rapl_<kind>_joules_total
  std::string Index;
  std::string Path;
  double Joules = 0;
};

// The family and index of a zone called `name`.
std::pair<std::string, std::string> kindOf(std::string_view name) {
  std::string_view kind = name;
  std::string_view index = "0";
  const std::size_t dash = name.rfind('-');
  if (dash != std::string_view::npos && dash > 0 && dash + 1 < name.size() &&
      name.substr(0, dash).find('-') == std::string_view::npos &&
      name.find_first_not_of("0123456789", dash + 1) == std::string_view::npos) {
    kind = name.substr(0, dash);
    index = name.substr(dash + 1);
  }
  std::string family = "node_rapl_";
  for (const char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    family += ok ? c : '_';
  }
  family += "_joules_total";
  return {std::move(family), std::string(index)};
}

}  // namespace

namespace collectors {

std::expected<void, common::Error> Rapl(Context& ctx) {
  const std::string base = common::HostSysPath("class/powercap");
  const auto entries = DirectoryEntries(base);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Zone> zones;
  for (const std::string& entry : *entries) {
    std::string dir = base;
    dir += '/';
    dir += entry;
    // A control type ("intel-rapl") has neither a name nor a counter.
    const auto name_read = AttributeText(dir + "/name");
    if (!name_read) return std::unexpected(name_read.error());
    const auto energy_read = AttributeText(dir + "/energy_uj");
    if (!energy_read) return std::unexpected(energy_read.error());
    const std::optional<std::string>& name = *name_read;
    const std::optional<std::string>& energy = *energy_read;
    if (!name || !energy) continue;
    const auto microjoules = common::parseUint(*energy);
    if (!microjoules) {
      return std::unexpected(common::Error{common::ErrorKind::kParse,
                                           dir + "/energy_uj: " + microjoules.error().message});
    }
    auto [family, index] = kindOf(*name);
    zones.push_back({std::move(family), std::move(index), dir,
                     static_cast<double>(*microjoules) / 1e6});
  }
  // Zones of a kind share one family, begun once, in the order kinds first appear.
  std::vector<bool> written(zones.size(), false);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    if (written[i]) continue;
    const Family family{zones[i].Family, Type::kCounter,
                        "Energy the RAPL power zone has counted, in joules."};
    ctx.out.Begin(family);
    for (std::size_t j = i; j < zones.size(); ++j) {
      if (written[j] || zones[j].Family != zones[i].Family) continue;
      written[j] = true;
      ctx.out.Add({{"index", zones[j].Index}, {"path", zones[j].Path}}, zones[j].Joules);
    }
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
