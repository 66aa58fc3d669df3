#pragma once
// What the process takes from its surroundings at start, apart from the command line: the
// descriptor limit and the listening sockets that systemd passes.

#include <sys/resource.h>

#include <expected>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app {

// Raises the soft limit on open descriptors to the hard limit (each connection holds one, and
// 1024 is a common soft default). Where the hard limit is unlimited, the kernel's ceiling
// (/proc/sys/fs/nr_open) is used. Returns the soft limit in force afterwards; a refusal leaves
// the limit as it was.
rlim_t RaiseOpenFileLimit();

// The first descriptor that socket activation passes.
inline constexpr int kListenFdsStart = 3;

// The descriptors passed by socket activation (LISTEN_PID equal to this process, LISTEN_FDS
// descriptors from `first` on), each checked to be a listening TCP socket and marked
// close-on-exec. Empty when none were passed to this process. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment either way, so nothing started later takes
// them for its own. Tests pass another `first`.
[[nodiscard]] std::expected<std::vector<int>, common::Error> ListenFds(int first = kListenFdsStart);

}  // namespace app
