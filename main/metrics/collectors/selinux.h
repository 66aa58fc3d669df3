#pragma once
// The selinux collector: whether SELinux is on (node_selinux_enabled) and, when it is, the mode
// it runs in and the mode the configuration asks for at boot (node_selinux_current_mode,
// node_selinux_config_mode: 1 enforcing, 0 permissive, -1 disabled).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace app::metrics {

struct Selinux {
  bool Enabled = false;
  std::int64_t CurrentMode = 0;  // only when enabled
  std::int64_t ConfigMode = -1;  // only when enabled
};

// SELinux is on when its file system offers `enforce` (fs/selinux/enforce in sysfs), which holds
// the current mode; the boot mode is the SELINUX= line of `config` (/etc/selinux/config).
[[nodiscard]] std::expected<Selinux, common::Error> ReadSelinux(const std::string& enforce,
                                                                const std::string& config);

// The mode a config file's first SELINUX= line names: 1 for enforcing, 0 for permissive, -1 for
// anything else or no such line. Blank lines and "#" or ";" comments are passed over.
[[nodiscard]] std::int64_t SelinuxConfigMode(std::string_view config);

}  // namespace app::metrics
