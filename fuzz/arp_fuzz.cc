// The arp collector's reader on an arbitrary table. Whatever the bytes: no crash, devices are
// sorted and given once, an error names the file and its line. For plain ASCII files a model
// gives the count per device, or the failing line.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/arp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("net/arp", data, size);
  const auto got = app::metrics::ReadArp(path);
  if (got) {
    for (std::size_t i = 1; i < got->size(); ++i) {
      fuzz::Check((*got)[i - 1].Device < (*got)[i].Device, "devices out of order or twice");
    }
  } else {
    fuzz::CheckNamesFile(got.error(), path);
  }

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const auto lines = fuzz::TerminatedLines(file);
  std::map<std::string, std::uint64_t> want;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    if (f.empty()) continue;
    if (f.size() != 6) {
      fuzz::CheckFailsAt(got, path, i + 1);
      return 0;
    }
    ++want[std::string(f[5])];
  }
  fuzz::Check(got.has_value(), "a well-formed file failed", got ? "" : got.error().message);
  fuzz::Check(got->size() == want.size(), "number of devices");
  std::size_t i = 0;
  for (const auto& [device, n] : want) {
    fuzz::Check((*got)[i].Device == device && (*got)[i].Entries == n, "device count", device);
    ++i;
  }
  return 0;
}
