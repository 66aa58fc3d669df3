/*
 * Parses the hexadecimal per-CPU table of the network receive path and writes its first three
 * columns as counters. ReadSoftnet yields records in line order, and the collector turns each
 * position into the "cpu" label. A table pairs every family with the field it reports, so one loop
 * writes them all.
 */
#include "main/metrics/collectors/softnet.h"

#include <string_view>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<std::vector<SoftnetCpu>, common::Error> ReadSoftnet(const std::string& path) {
  std::vector<SoftnetCpu> cpus;
  SourceLines lines(path);
  if (lines.Missing()) return cpus;
  std::string_view line;
  while (lines.Next(line)) {
    common::Fields fields(line);
    SoftnetCpu& cpu = cpus.emplace_back();
    std::uint64_t* const out[] = {&cpu.Processed, &cpu.Dropped, &cpu.TimeSqueezed};
    // Slots are filled in column order, so "0000bad4" in the first column becomes Processed =
    // 47828. Later columns are ignored. A short line fails rather than being skipped, since
    // dropping it would shift the label of the CPUs after it.
    for (std::uint64_t* slot : out) {
      std::string_view f;
      if (!fields.Next(f)) return std::unexpected(lines.Fault("fewer than 3 columns"));
      const auto v = parseHex(f);
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      *slot = *v;
    }
  }
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return cpus;
}

namespace collectors {

std::expected<void, common::Error> Softnet(Context& ctx) {
  using Member = std::uint64_t SoftnetCpu::*;
  static constexpr std::pair<Family, Member> kRows[] = {
      {{"node_softnet_processed_total", Type::kCounter,
        "Packets the CPU's network receive processing handled."},
       &SoftnetCpu::Processed},
      {{"node_softnet_dropped_total", Type::kCounter,
        "Packets the CPU dropped because its receive backlog was full."},
       &SoftnetCpu::Dropped},
      {{"node_softnet_times_squeezed_total", Type::kCounter,
        "Times the CPU's receive processing used up its budget or time with work left."},
       &SoftnetCpu::TimeSqueezed},
  };
  const auto cpus = ReadSoftnet(common::HostProcPath("net/softnet_stat"));
  if (!cpus) return std::unexpected(cpus.error());
  // Built once, as the three families use the same labels.
  std::vector<std::string> labels;
  labels.reserve(cpus->size());
  for (std::size_t i = 0; i < cpus->size(); ++i) labels.push_back(std::to_string(i));
  // Families are the outer loop so that one family's samples stay together after its Begin.
  for (const auto& [family, member] : kRows) {
    ctx.out.Begin(family);
    for (std::size_t i = 0; i < cpus->size(); ++i) {
      ctx.out.Add({{"cpu", labels[i]}}, (*cpus)[i].*member);
    }
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
