#pragma once
// filesystem's parts: the mount table's lines as records, and statfs calls that a hung mount
// cannot hold up.

#include <sys/vfs.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/metrics/registry.h"

namespace app::metrics::collectors {

// One mount of the mount table (disk::MountinfoReader decodes its lines), with the read-only
// flags the scrape reports.
struct Mount {
  std::string mountpoint;
  std::string fstype;
  std::string device;
  bool readonly_mount = false;  // "ro" among the mount's own options
  bool readonly_super = false;  // "ro" among the file system's (super block) options
};

using StatfsFunction = int (*)(const char* path, struct statfs* buf);

// What a statfs of one path came to.
struct StatfsResult {
  enum class State : std::uint8_t { kDone, kFailed, kStuck } state = State::kFailed;
  struct statfs st {};
  int error = 0;  // errno, when kFailed
};

// statfs of each path on helper threads, each call given at most `timeout`. A call that takes
// longer counts as stuck: its path is reported kStuck, a line saying so goes to `log_fd`, and the
// path is not asked again (kStuck at once) until the stuck call returns, which is logged too.
[[nodiscard]] std::vector<StatfsResult> StatfsAll(const std::vector<std::string>& paths,
                                                  StatfsFunction statfs,
                                                  std::chrono::milliseconds timeout, int log_fd);

// The collector with its statfs: every mount the filters keep, statfs'd below HOST_ROOT.
[[nodiscard]] std::expected<void, common::Error> CollectFilesystem(Context& ctx,
                                                                   StatfsFunction statfs);

}  // namespace app::metrics::collectors
