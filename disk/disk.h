#pragma once
// Space of the file system holding a path, from statfs(2), and the mounts of <proc>/self/mountinfo.

#include <sys/vfs.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/lines.h"

namespace disk {

struct UsageStat {
  std::string Path;
  std::string Fstype;
  std::uint64_t Total = 0;  // bytes
  std::uint64_t Free = 0;   // bytes available to unprivileged users
  std::uint64_t Used = 0;   // bytes
  double UsedPercent = 0;
  std::uint64_t InodesTotal = 0;
  std::uint64_t InodesUsed = 0;
  std::uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
};

using StatfsFunc = int (*)(const char*, struct statfs*);

// Usage of the file system holding `path`, counted in units of f_bsize.
[[nodiscard]] std::expected<UsageStat, common::Error> UsageWithContext(
    std::stop_token ctx, std::string_view path, StatfsFunc statfs_func = ::statfs);
[[nodiscard]] std::expected<UsageStat, common::Error> Usage(std::string_view path);

// One mount of a mountinfo file, its fields with the file's octal escapes (\040 for a blank)
// decoded.
struct MountStat {
  std::string MountPoint;
  std::string Options;  // the mount's own, "rw,relatime"
  std::string Fstype;
  std::string Device;  // the mount's source
  std::string SuperOptions;
};

// The mounts of a mountinfo file in file order: "id parent major:minor root mountpoint options
// [optional fields] - fstype source superoptions". Lines of another shape are skipped.
class MountinfoReader {
 public:
  // Opens `path` through the bounded line reader.
  explicit MountinfoReader(const std::string& path) : lines_(path) {}

  bool Next(MountStat& mount);

  // The open error, when the file could not be opened.
  [[nodiscard]] const std::optional<common::Error>& OpenError() const { return lines_.OpenError(); }

  // Why the lines ended early besides a failed read of an opened file (which ends them quietly):
  // a line or the file past its limit, or a file that is not a regular one.
  [[nodiscard]] std::optional<common::Error> Failure() const { return lines_.ReportedFailure(); }

 private:
  common::LineReader lines_;
};

}  // namespace disk
