// The bonding collector: for each bonding master, the interfaces enslaved to it and those of them
// whose link is up (node_bonding_slaves, node_bonding_active), from class/net in sysfs:
// bonding_masters, <master>/bonding/slaves and each slave's bonding_slave/mii_status, reached
// through the master's lower_<slave> link or, on older kernels, slave_<slave>
// (Documentation/networking/bonding.rst).

#include <optional>
#include <string>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {

std::expected<void, common::Error> Bonding(Context& ctx) {
  static constexpr Family kSlaves{"node_bonding_slaves", Type::kGauge,
                                  "Interfaces enslaved to the bonding master."};
  static constexpr Family kActive{"node_bonding_active", Type::kGauge,
                                  "Interfaces of the bonding master whose link is up."};
  const std::string base = common::HostSysPath("class/net");
  const auto read = ReadValue(base + "/bonding_masters");
  if (!read) return std::unexpected(read.error());
  const std::optional<std::string>& masters = *read;
  if (!masters) return {};
  struct Bond {
    std::string Master;
    std::uint64_t Slaves = 0;
    std::uint64_t Active = 0;
  };
  std::vector<Bond> bonds;
  common::Fields names(*masters);
  for (std::string_view master; names.Next(master);) {
    std::string dir = base;
    dir += '/';
    dir += master;
    const auto listed = ReadValue(dir + "/bonding/slaves");
    if (!listed) return std::unexpected(listed.error());
    const std::optional<std::string>& slaves = *listed;
    if (!slaves) continue;  // the master went away since bonding_masters was read
    Bond& bond = bonds.emplace_back();
    bond.Master = std::string(master);
    common::Fields list(*slaves);
    for (std::string_view slave; list.Next(slave);) {
      ++bond.Slaves;
      auto status = ReadValue(dir + "/lower_" + std::string(slave) + "/bonding_slave/mii_status");
      if (status && !status->has_value()) {
        status = ReadValue(dir + "/slave_" + std::string(slave) + "/bonding_slave/mii_status");
      }
      if (!status) return std::unexpected(status.error());
      if (status->value_or("") == "up") ++bond.Active;
    }
  }
  const auto unique = UniqueBy(bonds, [](const Bond& b) -> std::string_view { return b.Master; });
  ctx.out.Begin(kSlaves);
  for (const auto& [master, b] : unique) ctx.out.Add({{"master", master}}, b->Slaves);
  ctx.out.Begin(kActive);
  for (const auto& [master, b] : unique) ctx.out.Add({{"master", master}}, b->Active);
  return {};
}

}  // namespace app::metrics::collectors
