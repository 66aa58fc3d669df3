#pragma once
// What the process takes from its surroundings at start, apart from the command line: the
// descriptor limit and the listening sockets that systemd passes.

#include <sys/resource.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app {

// Raises the soft limit on open descriptors to the hard limit (each connection holds one, and
// 1024 is a common soft default). Where the hard limit is unlimited, the kernel's ceiling
// (/proc/sys/fs/nr_open) is used. Returns the soft limit in force afterwards; a refusal leaves
// the limit as it was.
rlim_t RaiseOpenFileLimit();

// CPUs the process may run on: those of its affinity mask, fewer when the CPU quota of its
// cgroup, or of one above it, allows less time (cpu.max under cgroup v2, cpu.cfs_quota_us over
// cpu.cfs_period_us under v1, rounded up). At least 1.
[[nodiscard]] unsigned UsableCpus();

// The smallest CPU quota, in whole CPUs rounded up, of the cgroups of the process that
// `proc_self` describes (its cgroup and mountinfo files, /proc/self for this process) and of the
// cgroups above them up to each hierarchy's mount; nothing when none sets one.
[[nodiscard]] std::optional<unsigned> CgroupCpuLimit(const std::string& proc_self);

// Ends the process as `signal` would have ended it: by the signal itself, with its default
// action; as PID 1 of a PID namespace, whose signals with default actions the kernel drops, with
// the exit status a shell gives for it, 128 plus the signal's number.
[[noreturn]] void EndAsSignal(int signal);

// The first descriptor that socket activation passes.
inline constexpr int kListenFdsStart = 3;

// The descriptors passed by socket activation (LISTEN_PID equal to this process, LISTEN_FDS
// descriptors from `first` on), each checked to be a listening TCP socket and marked
// close-on-exec. Empty when none were passed to this process. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment either way, so nothing started later takes
// them for its own. Tests pass another `first`.
[[nodiscard]] std::expected<std::vector<int>, common::Error> ListenFds(int first = kListenFdsStart);

}  // namespace app
