#include "main/metrics/collectors/selinux.h"

#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"

namespace app::metrics {

std::int64_t SelinuxConfigMode(std::string_view config) {
  while (!config.empty()) {
    const auto eol = config.find('\n');
    const std::string_view line = common::TrimSpace(config.substr(0, eol));
    config.remove_prefix(eol == std::string_view::npos ? config.size() : eol + 1);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || common::TrimSpace(line.substr(0, eq)) != "SELINUX") {
      continue;
    }
    const std::string_view value = common::TrimSpace(line.substr(eq + 1));
    return value == "enforcing" ? 1 : value == "permissive" ? 0 : -1;
  }
  return -1;
}

std::expected<Selinux, common::Error> ReadSelinux(const std::string& sys, const std::string& root) {
  const auto current = ReadSignedValue(sys + "/fs/selinux/enforce");
  if (!current) return std::unexpected(current.error());
  if (!*current) return Selinux{};
  // A missing or unreadable config leaves the boot mode unknown, which reads as disabled.
  const auto config = common::ReadHostFile(root + "/etc/selinux/config");
  return Selinux{true, **current, config ? SelinuxConfigMode(*config) : -1};
}

}  // namespace app::metrics
