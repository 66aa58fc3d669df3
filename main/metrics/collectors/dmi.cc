// The dmi collector: node_dmi_info, one series whose labels are the firmware's description of the
// machine (BIOS, board, chassis, product, vendor), from class/dmi/id in sysfs (the attributes of
// drivers/firmware/dmi-id.c). An attribute the firmware leaves out, or that only root may read
// (the serial numbers and the UUID), is left out of the labels.

#include <optional>
#include <string>
#include <vector>

#include "internal/common/env.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics::collectors {

std::expected<void, common::Error> Dmi(Context& ctx) {
  static constexpr Family kInfo{"node_dmi_info", Type::kGauge,
                                "The machine as its firmware (DMI) describes it, always 1."};
  // Label, file; sorted by label.
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"bios_date", "bios_date"},
      {"bios_release", "bios_release"},
      {"bios_vendor", "bios_vendor"},
      {"bios_version", "bios_version"},
      {"board_asset_tag", "board_asset_tag"},
      {"board_name", "board_name"},
      {"board_serial", "board_serial"},
      {"board_vendor", "board_vendor"},
      {"board_version", "board_version"},
      {"chassis_asset_tag", "chassis_asset_tag"},
      {"chassis_serial", "chassis_serial"},
      {"chassis_vendor", "chassis_vendor"},
      {"chassis_version", "chassis_version"},
      {"product_family", "product_family"},
      {"product_name", "product_name"},
      {"product_serial", "product_serial"},
      {"product_sku", "product_sku"},
      {"product_uuid", "product_uuid"},
      {"product_version", "product_version"},
      {"system_vendor", "sys_vendor"},
  };
  const std::string dir = common::HostSysPath("class/dmi/id");
  if (!IsDirectory(dir)) return {};
  std::vector<std::pair<std::string_view, std::string>> found;
  for (const auto& [label, file] : kFields) {
    auto v = AttributeText(dir + "/" + std::string(file));
    if (!v) return std::unexpected(std::move(v.error()));
    if (std::optional<std::string>& text = *v) found.emplace_back(label, std::move(*text));
  }
  std::vector<Label> labels;
  labels.reserve(found.size());
  for (const auto& [label, value] : found) labels.push_back({label, value});
  ctx.out.Begin(kInfo);
  ctx.out.Add(std::span<const Label>(labels), 1);
  return {};
}

}  // namespace app::metrics::collectors
