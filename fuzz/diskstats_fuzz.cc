// The diskstats collector on an arbitrary diskstats file. Whatever the bytes: no crash, and what
// it writes reads back as the text format with the devices' names as label values. For plain
// ASCII files a model says whether the reading fails, which devices are written (partitions and
// loop devices left out, each name once) and their first counter.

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
  fuzz::DeviceValues devices;  // name, reads completed
};

Model model(std::string_view file, const app::metrics::Settings& settings) {
  Model m;
  for (const std::string_view line : fuzz::TerminatedLines(file)) {
    const auto fields = fuzz::FieldsAscii(line);
    if (fields.empty()) continue;
    if (fields.size() < 3) {
      m.failed = true;
      return m;
    }
    const auto counters = fuzz::DecimalCounters(fields, 3, 17);
    if (!counters || counters->size() < 11) {
      m.failed = true;
      return m;
    }
    const std::string name(fields[2]);
    if (!settings.diskstats_devices(name)) continue;
    fuzz::AddFirst(m.devices, name, (*counters)[0]);
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = fuzz::ProcDir::Get();
  dir.Write("diskstats", data, size);
  ::setenv("HOST_ROOT", dir.Path().c_str(), 1);  // no udev records
  const auto run = fuzz::RunRegisteredCollector("diskstats");

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Model want = model(file, app::metrics::Settings());
  fuzz::Check(run.done.has_value() != want.failed, "failure expected or unexpected",
              run.done ? "" : run.done.error().message);
  if (want.failed) return 0;
  fuzz::CheckDeviceValues(run.samples, "node_disk_reads_completed_total", want.devices);
  return 0;
}
