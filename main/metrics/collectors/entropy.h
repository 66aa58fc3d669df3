#pragma once
// The entropy collector: the bits of entropy the kernel's random pool holds and the pool's size
// (node_entropy_available_bits, node_entropy_pool_size_bits), from sys/kernel/random.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace app::metrics {

struct Entropy {
  std::optional<std::uint64_t> AvailableBits;  // entropy_avail
  std::optional<std::uint64_t> PoolSizeBits;   // poolsize
};

// Reads `proc`/sys/kernel/random/entropy_avail and poolsize; a missing file leaves its member
// empty.
[[nodiscard]] std::expected<Entropy, common::Error> ReadEntropy(const std::string& proc);

}  // namespace app::metrics
