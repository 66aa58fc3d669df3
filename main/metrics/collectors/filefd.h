#pragma once
// The filefd collector: file handles the kernel has allocated against its limit
// (node_filefd_allocated, node_filefd_maximum), from sys/fs/file-nr.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace app::metrics {

struct Filefd {
  std::uint64_t Allocated = 0;
  std::uint64_t Maximum = 0;

  bool operator==(const Filefd&) const = default;
};

// file-nr at `path`: three decimal numbers, allocated, allocated but unused (always 0 since
// Linux 2.6), maximum. nullopt when the file does not exist.
[[nodiscard]] std::expected<std::optional<Filefd>, common::Error> ReadFilefd(
    const std::string& path);

}  // namespace app::metrics
