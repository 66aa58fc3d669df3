/*
 * Reads two kernel figures into optionals and writes a gauge for each one present. A missing file
 * passes through as an empty member, while a file that cannot be parsed ends the collection before
 * anything is written.
 */
#include "main/metrics/collectors/entropy.h"

#include "internal/common/env.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<Entropy, common::Error> ReadEntropy(const std::string& proc) {
  const auto avail = ReadUnsignedValue(proc + "/sys/kernel/random/entropy_avail");
  if (!avail) return std::unexpected(avail.error());
  const auto pool = ReadUnsignedValue(proc + "/sys/kernel/random/poolsize");
  if (!pool) return std::unexpected(pool.error());
  return Entropy{*avail, *pool};
}

namespace collectors {

std::expected<void, common::Error> Entropy(Context& ctx) {
  static constexpr Family kAvailable{"node_entropy_available_bits", Type::kGauge,
                                     "Bits of entropy the kernel's random pool holds now."};
  static constexpr Family kPoolSize{"node_entropy_pool_size_bits", Type::kGauge,
                                    "Size of the kernel's random pool, in bits."};
  // ReadEntropy appends its own paths below the proc root, so it is given the root itself.
  const auto read = ReadEntropy(common::HostProcPath("."));
  if (!read) return std::unexpected(read.error());
  // Each gauge depends on its own file alone, so one can appear without the other.
  if (const auto& bits = read->AvailableBits) ctx.out.Single(kAvailable, *bits);
  if (const auto& bits = read->PoolSizeBits) ctx.out.Single(kPoolSize, *bits);
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
