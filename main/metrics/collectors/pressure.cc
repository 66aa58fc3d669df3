#include "main/metrics/collectors/pressure.h"

#include <string_view>
#include <utility>

#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"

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
    std::optional<std::uint64_t>* slot = kind == "some"   ? &totals.SomeMicroseconds
                                         : kind == "full" ? &totals.FullMicroseconds
                                                          : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return std::unexpected(lines.Fault("a second " + std::string(kind)));
    for (std::string_view f; fields.Next(f);) {
      if (!f.starts_with("total=")) continue;
      const auto v = common::parseUint(f.substr(6));
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      *slot = *v;
    }
    if (!slot->has_value()) return std::unexpected(lines.Fault("no total="));
  }
  if (lines.Failure()) return std::unexpected(*lines.Failure());
  return totals;
}

std::expected<Pressure, common::Error> ReadPressure(const std::string& proc) {
  Pressure p;
  const std::pair<const char*, std::optional<PressureTotals>*> files[] = {
      {"/pressure/cpu", &p.Cpu}, {"/pressure/io", &p.Io}, {"/pressure/memory", &p.Memory}};
  for (const auto& [name, slot] : files) {
    auto r = ReadPressureFile(proc + name);
    if (!r) return std::unexpected(std::move(r.error()));
    *slot = *r;
  }
  return p;
}

}  // namespace app::metrics
