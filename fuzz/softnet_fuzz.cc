// The softnet collector's reader on an arbitrary file. Whatever the bytes: no crash, an error
// names the file and its line. For plain ASCII files a model gives each line's three counters, or
// the failing line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/softnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("net/softnet_stat", data, size);
  const auto got = app::metrics::ReadSoftnet(path);
  if (!got) fuzz::CheckNamesFile(got.error(), path);

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const auto lines = fuzz::TerminatedLines(file);
  std::vector<std::array<std::uint64_t, 3>> want;
  for (std::size_t line = 0; line < lines.size(); ++line) {
    const auto f = fuzz::FieldsAscii(lines[line]);
    auto& w = want.emplace_back();
    bool ok = f.size() >= 3;
    for (std::size_t i = 0; ok && i < 3; ++i) {
      const auto v = fuzz::HexModel(f[i]);
      ok = v.has_value();
      w[i] = v.value_or(0);
    }
    if (!ok) {
      fuzz::CheckFailsAt(got, path, line + 1);
      return 0;
    }
  }
  fuzz::Check(got.has_value(), "a well-formed file failed", got ? "" : got.error().message);
  fuzz::Check(got->size() == want.size(), "one record a line");
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& c = (*got)[i];
    fuzz::Check(
        c.Processed == want[i][0] && c.Dropped == want[i][1] && c.TimeSqueezed == want[i][2],
        "counters");
  }
  return 0;
}
