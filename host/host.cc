// Placeholder until the host readers land.
#include "host/host.h"

namespace host {

std::expected<std::uint64_t, common::Error> UptimeWithContext(std::stop_token, SysinfoFunc) {
  return 0;
}
std::expected<std::uint64_t, common::Error> Uptime() { return UptimeWithContext({}); }

}  // namespace host
