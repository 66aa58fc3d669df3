// loadavg: the 1-, 5- and 15-minute load averages.

#include "load/load.h"
#include "main/metrics/registry.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kLoad1{"node_load1", Type::kGauge, "Load average over the last minute."};
constexpr Family kLoad5{"node_load5", Type::kGauge, "Load average over the last 5 minutes."};
constexpr Family kLoad15{"node_load15", Type::kGauge, "Load average over the last 15 minutes."};

}  // namespace

// All three samples come from one load::Avg() call, so they belong to the same reading. An error
// returns before the first Single, so a failed reading writes none of the families.
std::expected<void, common::Error> Loadavg(Context& ctx) {
  const auto avg = load::Avg();
  if (!avg) return std::unexpected(avg.error());
  ctx.out.Single(kLoad1, avg->Load1);
  ctx.out.Single(kLoad5, avg->Load5);
  ctx.out.Single(kLoad15, avg->Load15);
  return {};
}

}  // namespace app::metrics::collectors
