/*
 * Counts the entries of the kernel's ARP table per interface and writes them as one gauge family.
 * ReadArp does the parsing and takes a path, so it can run on any file; Arp gives it the host's
 * net/arp and passes its error on.
 */
#include "main/metrics/collectors/arp.h"

#include <functional>
#include <map>
#include <string_view>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<std::vector<ArpDevice>, common::Error> ReadArp(const std::string& path) {
  SourceLines lines(path);
  if (lines.Missing()) return {};
  // The ordered map is what sorts the result by device; std::less<> lets find take a string_view
  // without building a string.
  std::map<std::string, std::uint64_t, std::less<>> counts;
  std::string_view line;
  lines.Next(line);  // the header
  while (lines.Next(line)) {
    // IP address, HW type, Flags, HW address, Mask, Device.
    common::Fields fields(line);
    std::string_view f, device;
    int n = 0;
    while (fields.Next(f)) {
      // Counting goes on past the sixth field, so that a line with seven is refused too; a blank
      // line counts 0 and is skipped.
      if (++n == 6) device = f;
    }
    if (n == 0) continue;
    if (n != 6) return std::unexpected(lines.Fault(std::to_string(n) + " columns, not 6"));
    if (const auto it = counts.find(device); it != counts.end()) {
      ++it->second;
    } else {
      counts.emplace(device, 1);
    }
  }
  // Next also returns false when reading fails, so without this check a partial count would pass
  // for a whole one.
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  std::vector<ArpDevice> devices;
  devices.reserve(counts.size());
  for (auto& [device, n] : counts) devices.push_back({device, n});
  return devices;
}

namespace collectors {

std::expected<void, common::Error> Arp(Context& ctx) {
  static constexpr Family kEntries{"node_arp_entries", Type::kGauge,
                                   "Entries of the kernel's ARP table, per interface."};
  const auto devices = ReadArp(common::HostProcPath("net/arp"));
  if (!devices) return std::unexpected(devices.error());
  ctx.out.Begin(kEntries);
  for (const ArpDevice& d : *devices) ctx.out.Add({{"device", d.Device}}, d.Entries);
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
