// The pressure collector's reader on an arbitrary file. Whatever the bytes: no crash, an error
// names the file and its line. For plain ASCII files a model gives the "some" and "full" totals,
// or the failing line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/pressure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("pressure_io", data, size);
  const auto got = app::metrics::ReadPressureFile(path);
  fuzz::CheckReadOfExisting(got, path);

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const auto lines = fuzz::TerminatedLines(file);
  std::optional<std::uint64_t> some, full;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    if (f.empty() || (f[0] != "some" && f[0] != "full")) continue;
    auto& slot = f[0] == "some" ? some : full;
    bool ok = !slot.has_value();
    std::optional<std::uint64_t> total;
    for (std::size_t k = 1; ok && k < f.size(); ++k) {
      if (!f[k].starts_with("total=")) continue;
      std::uint64_t v = 0;
      ok = fuzz::ParseDecimalU64(f[k].substr(6), v) == fuzz::UintFault::kNone;
      total = v;
    }
    if (!ok || !total) {
      fuzz::CheckFailsAt(got, path, i + 1);
      return 0;
    }
    slot = total;
  }
  if (!got) fuzz::Fail("a well-formed file failed", got.error().message);
  const std::optional<app::metrics::PressureTotals>& totals = *got;
  if (!totals) fuzz::Fail("an existing file read as missing");
  fuzz::Check(totals->SomeMicroseconds == some && totals->FullMicroseconds == full, "totals");
  return 0;
}
