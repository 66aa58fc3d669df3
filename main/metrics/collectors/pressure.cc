/*
 * Parses the kernel's pressure files and writes their totals as counters in seconds.
 * ReadPressureFile handles one file, ReadPressure calls it for the three resources, and the
 * collector converts and writes what they found. Absence is carried up as empty optionals and
 * leaves families out, whereas malformed content becomes an error that ends the run before
 * anything is written.
 */
#include "main/metrics/collectors/pressure.h"

#include <string_view>
#include <utility>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<std::optional<PressureTotals>, common::Error> ReadPressureFile(
    const std::string& path) {
  SourceLines lines(path);
  if (lines.Missing()) return std::nullopt;
  PressureTotals totals;
  std::string_view line;
  while (lines.Next(line)) {
    common::Fields fields(line);
    std::string_view kind;
    if (!fields.Next(kind)) continue;
    // Points at the total this line fills; any other first word gives null and the line is
    // skipped.
    std::optional<std::uint64_t>* slot = kind == "some"   ? &totals.SomeMicroseconds
                                         : kind == "full" ? &totals.FullMicroseconds
                                                          : nullptr;
    if (slot == nullptr) continue;
    // A filled slot proves an earlier line of this kind, because a line that leaves its slot empty
    // fails below.
    if (slot->has_value()) return std::unexpected(lines.Fault("a second " + std::string(kind)));
    for (std::string_view f; fields.Next(f);) {
      if (!f.starts_with("total=")) continue;
      // Six is the length of "total=", so "total=25" parses "25".
      const auto v = common::parseUint(f.substr(6));
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      *slot = *v;
    }
    if (!slot->has_value()) return std::unexpected(lines.Fault("no total="));
  }
  // Next also ends the loop when reading fails, so without this check a partial file would pass as
  // complete.
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return totals;
}

std::expected<Pressure, common::Error> ReadPressure(const std::string& proc) {
  Pressure p;
  const std::pair<const char*, std::optional<PressureTotals>*> files[] = {
      {"/pressure/cpu", &p.Cpu}, {"/pressure/io", &p.Io}, {"/pressure/memory", &p.Memory}};
  // A missing file leaves its resource empty and the others are still read; an error stops at
  // once.
  for (const auto& [name, slot] : files) {
    auto r = ReadPressureFile(proc + name);
    if (!r) return std::unexpected(std::move(r.error()));
    *slot = *r;
  }
  return p;
}

namespace collectors {

// In this namespace the function's name hides the struct Pressure, hence the auto below.
std::expected<void, common::Error> Pressure(Context& ctx) {
  static constexpr Family kCpuWaiting{
      "node_pressure_cpu_waiting_seconds_total", Type::kCounter,
      "Seconds in which at least one runnable task waited for a CPU."};
  static constexpr Family kIoWaiting{"node_pressure_io_waiting_seconds_total", Type::kCounter,
                                     "Seconds in which at least one task waited for I/O."};
  static constexpr Family kIoStalled{
      "node_pressure_io_stalled_seconds_total", Type::kCounter,
      "Seconds in which every task that could run was stalled on I/O at once."};
  static constexpr Family kMemoryWaiting{"node_pressure_memory_waiting_seconds_total",
                                         Type::kCounter,
                                         "Seconds in which at least one task waited for memory."};
  static constexpr Family kMemoryStalled{
      "node_pressure_memory_stalled_seconds_total", Type::kCounter,
      "Seconds in which every task that could run was stalled on memory at once."};
  const auto p = ReadPressure(common::HostProcPath("."));
  if (!p) return std::unexpected(p.error());
  const auto put = [&](const Family& family, const std::optional<std::uint64_t>& microseconds) {
    // An absent total leaves its family out instead of reporting a false 0. 500 microseconds
    // become 0.0005.
    if (microseconds) ctx.out.Single(family, static_cast<double>(*microseconds) / 1e6);
  };
  // For the whole system the "full" line of cpu is always zero; node exporter leaves it out.
  if (const auto& cpu = p->Cpu) put(kCpuWaiting, cpu->SomeMicroseconds);
  if (const auto& io = p->Io) {
    put(kIoWaiting, io->SomeMicroseconds);
    put(kIoStalled, io->FullMicroseconds);
  }
  if (const auto& memory = p->Memory) {
    put(kMemoryWaiting, memory->SomeMicroseconds);
    put(kMemoryStalled, memory->FullMicroseconds);
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
