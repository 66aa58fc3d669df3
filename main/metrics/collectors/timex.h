#pragma once
// timex's pure part: the kernel clock discipline's state, as adjtimex(2) reports it, written as
// node_timex_* families.

#include <sys/timex.h>

#include "main/metrics/exposition.h"

namespace app::metrics::collectors {

// `t` as adjtimex filled it; `state` is what adjtimex returned (TIME_OK ... TIME_ERROR).
void WriteTimex(Exposition& out, const struct timex& t, int state);

}  // namespace app::metrics::collectors
