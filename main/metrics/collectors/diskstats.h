#pragma once
// diskstats's parser: one line of the diskstats file as a record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "internal/common/error.h"

namespace app::metrics::collectors {

// "major minor name" and the counters after them, as many as the kernel writes: 11 up to 4.18,
// 15 with the discard counters, 17 with the flush counters (Documentation/admin-guide/iostats).
struct DiskLine {
  std::string_view major;
  std::string_view minor;
  std::string_view name;
  std::array<std::uint64_t, 17> counters{};
  std::size_t count = 0;
};

// `line` parsed; fails on fewer than 11 counters or one that is not a number. Blank lines give
// a record with an empty name, which callers pass over. Views point into `line`.
[[nodiscard]] std::expected<DiskLine, common::Error> ParseDiskstatsLine(std::string_view line);

}  // namespace app::metrics::collectors
