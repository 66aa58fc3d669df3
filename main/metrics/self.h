#pragma once
// The service watching itself: the process_* families that Prometheus client libraries add to
// every scrape (CPU seconds, memory, descriptors, start time, threads), and the families of the
// service's own counters. They describe this process, so they come from /proc/self and the
// process's own limits whatever HOST_PROC says.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "main/metrics/exposition.h"

namespace app::metrics {

// hostpulse's own counters, read from where they are kept (see Settings::counters).
inline constexpr Family kStdoutLinesDropped{
    "hostpulse_stdout_lines_dropped_total", Type::kCounter,
    "Lines the service dropped because standard output was not read fast enough."};
inline constexpr Family kPartialHeadsClosed{
    "hostpulse_http_partial_heads_closed_total", Type::kCounter,
    "Connections closed while their request head was incomplete, the longest waiting first, to "
    "keep the read buffers of all connections within their shared budget."};

// The names of the families WriteProcessFamilies writes.
[[nodiscard]] std::span<const std::string_view> ProcessFamilyNames();

// Writes the process_* families; a family whose source cannot be read is left out.
void WriteProcessFamilies(Exposition& out);

// What /proc/self/stat says of the process.
struct ProcessStat {
  std::uint64_t threads = 0;
  std::uint64_t start_ticks = 0;  // since boot, in clock ticks
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
  bool operator==(const ProcessStat&) const = default;
};

// The fields of a /proc/<pid>/stat text, counted after the command's closing parenthesis (the
// command may hold blanks and parentheses); nothing when they are not there or not numbers.
[[nodiscard]] std::optional<ProcessStat> ParseProcessStat(std::string_view text);

}  // namespace app::metrics
