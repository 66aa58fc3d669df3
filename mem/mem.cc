// Placeholder until the host readers land.
#include "mem/mem.h"

namespace mem {

std::expected<VirtualMemoryStat, common::Error> VirtualMemory() { return VirtualMemoryStat{}; }
std::expected<SwapMemoryStat, common::Error> SwapMemoryWithContext(std::stop_token, SysinfoFunc) {
  return SwapMemoryStat{};
}
std::expected<SwapMemoryStat, common::Error> SwapMemory() { return SwapMemoryWithContext({}); }

}  // namespace mem
