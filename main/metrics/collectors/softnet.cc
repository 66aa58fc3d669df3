#include "main/metrics/collectors/softnet.h"

#include <string_view>

#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"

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
    for (std::uint64_t* slot : out) {
      std::string_view f;
      if (!fields.Next(f)) return std::unexpected(lines.Fault("fewer than 3 columns"));
      const auto v = parseHex(f);
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      *slot = *v;
    }
  }
  if (lines.Failure()) return std::unexpected(*lines.Failure());
  return cpus;
}

}  // namespace app::metrics
