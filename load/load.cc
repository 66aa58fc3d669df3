// Placeholder until the host readers land.
#include "load/load.h"

namespace load {

std::expected<AvgStat, common::Error> AvgWithContext(std::stop_token, SysinfoFunc) {
  return AvgStat{};
}
std::expected<AvgStat, common::Error> Avg() { return AvgWithContext({}); }

}  // namespace load
