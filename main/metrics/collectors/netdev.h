#pragma once
// netdev's parser: one interface line of the net/dev file as a record.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "internal/common/error.h"

namespace app::metrics::collectors {

// "  eth0: 5000 50 1 2 0 0 0 0 7000 70 3 4 0 0 0 0": the name before the last colon, then the
// eight receive counters (bytes packets errs drop fifo frame compressed multicast) and the eight
// transmit ones (bytes packets errs drop fifo colls carrier compressed).
struct NetDevLine {
  std::string_view name;
  std::array<std::uint64_t, 16> counters{};
};

// An interface line parsed. A line without a colon (a header) gives a record with an empty name,
// which callers pass over; fewer than 16 counters or one that is not a number fail. Views point
// into `line`.
[[nodiscard]] std::expected<NetDevLine, common::Error> ParseNetDevLine(std::string_view line);

}  // namespace app::metrics::collectors
