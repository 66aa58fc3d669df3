// The netdev collector on an arbitrary net/dev file. Whatever the bytes: no crash, and what it
// writes reads back as the text format with the interfaces' names as label values. For plain
// ASCII files a model says whether the reading fails, which interfaces are written (lo left out,
// each name once) and their received bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/exposition_check.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "main/metrics/registry.h"

namespace {

struct Model {
  bool failed = false;
  fuzz::DeviceValues interfaces;  // name, bytes received
};

Model model(std::string_view file, const app::metrics::Settings& settings) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(fuzz::TrimAscii(line.substr(0, colon)));
    const auto fields = fuzz::FieldsAscii(line.substr(colon + 1));
    if (name.empty()) {
      m.failed = true;
      return m;
    }
    const auto counters = fuzz::DecimalCounters(fields, 0, 16);
    if (!counters || counters->size() < 16) {
      m.failed = true;
      return m;
    }
    if (!settings.netdev_devices(name)) continue;
    fuzz::AddFirst(m.interfaces, name, (*counters)[0]);
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = fuzz::ProcDir::Get();
  dir.Write("net/dev", data, size);
  ::setenv("HOST_SYS", dir.Path().c_str(), 1);  // no sysfs statistics
  const auto run = fuzz::RunRegisteredCollector("netdev");

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Model want = model(file, app::metrics::Settings());
  fuzz::Check(run.done.has_value() != want.failed, "failure expected or unexpected",
              run.done ? "" : run.done.error().message);
  if (want.failed) return 0;
  fuzz::CheckDeviceValues(run.samples, "node_network_receive_bytes_total", want.interfaces);
  return 0;
}
