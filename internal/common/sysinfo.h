#pragma once
// The sysinfo(2) call as a value, so the readers that use it (uptime, load, swap) can be handed
// one that fails in tests.

#include <sys/sysinfo.h>

namespace common {

using SysinfoFunc = int (*)(struct sysinfo*);

}  // namespace common
