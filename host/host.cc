/*
 * Reads the system uptime in whole seconds through a sysinfo function the caller can replace; the
 * stop token is ignored, so it cannot cancel a call.
 */
#include "host/host.h"

#include <cerrno>

#include "host/host_internal.h"

namespace host {

std::uint64_t uptimeFromSysinfo(const struct sysinfo& info) {
  return static_cast<std::uint64_t>(info.uptime);
}

std::expected<std::uint64_t, common::Error> UptimeWithContext(std::stop_token,
                                                              common::SysinfoFunc sysinfo_func) {
  struct sysinfo info {};  // zeroed: the kernel fills what it knows
  // errno is read straight away, before another call can overwrite it.
  if (sysinfo_func(&info) != 0) return std::unexpected(common::ErrnoError(errno));
  return uptimeFromSysinfo(info);
}

std::expected<std::uint64_t, common::Error> Uptime() {
  return UptimeWithContext({});
}

}  // namespace host
