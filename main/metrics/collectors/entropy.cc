#include "main/metrics/collectors/entropy.h"

#include "main/metrics/collectors/source.h"

namespace app::metrics {

std::expected<Entropy, common::Error> ReadEntropy(const std::string& proc) {
  const auto avail = ReadUnsignedValue(proc + "/sys/kernel/random/entropy_avail");
  if (!avail) return std::unexpected(avail.error());
  const auto pool = ReadUnsignedValue(proc + "/sys/kernel/random/poolsize");
  if (!pool) return std::unexpected(pool.error());
  return Entropy{*avail, *pool};
}

}  // namespace app::metrics
