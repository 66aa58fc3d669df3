#pragma once
// The udp_queues collector: bytes waiting in the send and receive queues of all UDP sockets, for
// IPv4 and IPv6 (node_udp_queues{ip, queue}), from net/udp and net/udp6.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace app::metrics {

struct UdpQueues {
  std::uint64_t Tx = 0;
  std::uint64_t Rx = 0;

  bool operator==(const UdpQueues&) const = default;
};

// The queues of one socket table, summed: after the header, one line a socket whose fifth column
// is "tx_queue:rx_queue" in hexadecimal. nullopt when the file does not exist (no IPv6, say).
[[nodiscard]] std::expected<std::optional<UdpQueues>, common::Error> ReadUdpQueues(
    const std::string& path);

}  // namespace app::metrics
