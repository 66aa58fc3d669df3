/*
 * Reports SELinux state from two places: the kernel's enforce file decides whether it is on and
 * gives the current mode, and the configuration file gives the boot mode. ReadSelinux joins the
 * two and consults the configuration only once enforce was found. The collector then writes one
 * sample when SELinux is off and three when it is on.
 */
#include "main/metrics/collectors/selinux.h"

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::int64_t SelinuxConfigMode(std::string_view config) {
  while (!config.empty()) {
    const auto eol = config.find('\n');
    const std::string_view line = common::TrimSpace(config.substr(0, eol));
    // When the last line has no newline, the rest is consumed here and the loop ends. The line
    // taken above stays valid, as it views the caller's text and not this shrinking view.
    config.remove_prefix(eol == std::string_view::npos ? config.size() : eol + 1);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    // The key must match in full, so "SELINUXTYPE=targeted" is passed over.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || common::TrimSpace(line.substr(0, eq)) != "SELINUX") {
      continue;
    }
    const std::string_view value = common::TrimSpace(line.substr(eq + 1));
    // The first match decides even when its value is unknown: "Enforcing" gives -1 and later lines
    // are not read.
    return value == "enforcing" ? 1 : value == "permissive" ? 0 : -1;
  }
  return -1;
}

std::expected<Selinux, common::Error> ReadSelinux(const std::string& enforce,
                                                  const std::string& config) {
  const auto read = ReadSignedValue(enforce);
  if (!read) return std::unexpected(read.error());
  const std::optional<std::int64_t>& current = *read;
  // No enforce file is the normal "off" state, not an error.
  if (!current) return Selinux{};
  // A missing or unreadable config leaves the boot mode unknown, which reads as disabled.
  const auto text = common::ReadHostFile(config);
  return Selinux{true, *current, text ? SelinuxConfigMode(*text) : -1};
}

namespace collectors {

std::expected<void, common::Error> Selinux(Context& ctx) {
  static constexpr Family kEnabled{"node_selinux_enabled", Type::kGauge,
                                   "Whether SELinux is enabled (1) or not (0)."};
  static constexpr Family kCurrent{"node_selinux_current_mode", Type::kGauge,
                                   "The mode SELinux runs in now: 1 enforcing, 0 permissive."};
  static constexpr Family kConfig{
      "node_selinux_config_mode", Type::kGauge,
      "The mode SELinux's configuration sets at boot: 1 enforcing, 0 permissive, -1 disabled."};
  const std::string enforce = common::HostSysPath("fs/selinux/enforce");
  const auto s = ReadSelinux(enforce, common::HostRootPath("etc/selinux/config"));
  if (!s) return std::unexpected(s.error());
  // With SELinux off, a current mode of 0 would read as permissive, so both modes are left out.
  if (s->Enabled) {
    ctx.out.Single(kConfig, s->ConfigMode);
    ctx.out.Single(kCurrent, s->CurrentMode);
  }
  ctx.out.Single(kEnabled, s->Enabled ? 1 : 0);
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
