// Placeholder until the host readers land.
#include "disk/disk.h"

namespace disk {

std::expected<UsageStat, common::Error> UsageWithContext(std::stop_token, std::string_view,
                                                         StatfsFunc) {
  return UsageStat{};
}
std::expected<UsageStat, common::Error> Usage(std::string_view path) {
  return UsageWithContext({}, path);
}

}  // namespace disk
