#pragma once
// The arp collector: how many entries the kernel's neighbour table for IPv4 holds, per interface
// (node_arp_entries), from net/arp.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct ArpDevice {
  std::string Device;
  std::uint64_t Entries = 0;
};

// The entries of the ARP table file at `path` (net/arp), counted per device and sorted by device.
// Every line after the header must have the kernel's six columns. A missing file gives none.
[[nodiscard]] std::expected<std::vector<ArpDevice>, common::Error> ReadArp(const std::string& path);

}  // namespace app::metrics
