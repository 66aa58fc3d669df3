// stat: to come.

#include "main/metrics/registry.h"

namespace app::metrics::collectors {

std::expected<void, common::Error> Stat(Context&) {
  return {};
}

}  // namespace app::metrics::collectors
