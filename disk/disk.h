#pragma once
// Space of the file system holding a path, from statfs(2).

#include <sys/vfs.h>

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/common/error.h"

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

}  // namespace disk
