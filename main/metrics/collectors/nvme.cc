// The nvme collector: one node_nvme_info series per NVMe controller with its serial number, model,
// firmware revision and state as labels, from class/nvme in sysfs (the attributes of
// drivers/nvme/host/sysfs.c). An attribute the controller lacks is an empty label.

#include <string>
#include <vector>

#include "internal/common/env.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics::collectors {

std::expected<void, common::Error> Nvme(Context& ctx) {
  static constexpr Family kInfo{"node_nvme_info", Type::kGauge,
                                "An NVMe controller's identity and state, always 1."};
  const std::string base = common::HostSysPath("class/nvme");
  const auto names = DirectoryEntries(base);
  if (!names) return std::unexpected(names.error());
  ctx.out.Begin(kInfo);
  for (const std::string& device : *names) {
    std::string dir = base;
    dir += '/';
    dir += device;
    dir += '/';
    std::string values[4];
    const char* const files[] = {"firmware_rev", "model", "serial", "state"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = AttributeText(dir + files[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      values[i] = std::move(*v).value_or("");
    }
    ctx.out.Add({{"device", device},
                 {"firmware_revision", values[0]},
                 {"model", values[1]},
                 {"serial", values[2]},
                 {"state", values[3]}},
                1);
  }
  return {};
}

}  // namespace app::metrics::collectors
