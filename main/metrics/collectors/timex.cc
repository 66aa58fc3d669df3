// timex: to come.

#include "main/metrics/registry.h"

namespace app::metrics::collectors {

std::expected<void, common::Error> Timex(Context&) {
  return {};
}

}  // namespace app::metrics::collectors
