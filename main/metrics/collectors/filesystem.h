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

// One line of a mountinfo file:
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
// with the octal escapes of mount point, device and type (\040 for a blank) decoded.
struct Mount {
  std::string mountpoint;
  std::string fstype;
  std::string device;
  bool readonly_mount = false;  // "ro" among the mount's own options
  bool readonly_super = false;  // "ro" among the file system's (super block) options
};

// The mount a line describes, or nothing for a line of another shape.
[[nodiscard]] std::optional<Mount> ParseMountinfoLine(std::string_view line);

// mountinfo writes blank, tab, line feed and backslash in paths as \040, \011, \012 and \134;
// any other \ooo (o octal, the first at most 3) is decoded the same way.
[[nodiscard]] std::string UnescapeOctal(std::string_view s);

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
