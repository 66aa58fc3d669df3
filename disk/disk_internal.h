#pragma once
// The disk reader's pure part, for its tests only.

#include <sys/vfs.h>

#include <string_view>

#include "disk/disk.h"

namespace disk {

// The usage record for `path` from a filled statfs record.
[[nodiscard]] UsageStat usageFromStatfs(const struct statfs& fs, std::string_view path);

// The type name of a file-system magic number, or "" for one not in the table.
[[nodiscard]] std::string_view fsTypeName(long magic);

}  // namespace disk
