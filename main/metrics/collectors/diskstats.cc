// diskstats: to come.

#include "main/metrics/registry.h"

namespace app::metrics::collectors {

std::expected<void, common::Error> Diskstats(Context&) {
  return {};
}

}  // namespace app::metrics::collectors
