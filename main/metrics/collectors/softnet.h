#pragma once
// The softnet collector: per CPU, the packets the network receive path processed, dropped for a
// full backlog, and the times its budget ran out with work left (node_softnet_processed_total,
// node_softnet_dropped_total, node_softnet_times_squeezed_total), from net/softnet_stat.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct SoftnetCpu {
  std::uint64_t Processed = 0;
  std::uint64_t Dropped = 0;
  std::uint64_t TimeSqueezed = 0;
};

// One record per line of hexadecimal columns, in the file's order: the "cpu" label is the line's
// number, counting from 0. Every line needs the first three columns. A missing file gives none.
[[nodiscard]] std::expected<std::vector<SoftnetCpu>, common::Error> ReadSoftnet(
    const std::string& path);

}  // namespace app::metrics
