// Placeholder until the host readers land.
#include "net/net.h"

namespace net {

common::Partial<std::vector<IOCountersStat>> IOCountersByFileWithContext(std::stop_token, bool,
                                                                         const std::string&) {
  return {getIOCountersAll({}), std::nullopt};
}
common::Partial<std::vector<IOCountersStat>> IOCountersWithContext(std::stop_token ctx,
                                                                   bool pernic) {
  return IOCountersByFileWithContext(ctx, pernic, "");
}
common::Partial<std::vector<IOCountersStat>> IOCounters(bool pernic) {
  return IOCountersWithContext({}, pernic);
}
std::vector<IOCountersStat> getIOCountersAll(const std::vector<IOCountersStat>&) {
  IOCountersStat all;
  all.Name = "all";
  return {all};
}

}  // namespace net
