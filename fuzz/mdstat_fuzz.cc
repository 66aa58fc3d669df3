// The mdadm collector on an arbitrary mdstat file. Whatever the bytes: no crash, an error names the
// file and its line, and what it writes reads back as the text format. For plain ASCII files a
// model of the header lines says which arrays are written (each name once, in order), their failed
// members, and where an unknown array state or a size that is not a number fails the reading; every array is in exactly one state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/collector_model.h"
#include "fuzz/exposition_check.h"
#include "main/metrics/registry.h"

namespace {

struct Model {
  fuzz::DeviceValues arrays;  // name, failed members
  // The first line that fails: an unknown array state, a size that is not a number (from 1).
  std::optional<std::size_t> fault_line;
  bool long_number = false;  // a run of 20 digits or more, which may overflow where it is read
};

Model model(std::string_view file) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  bool in_array = false, has_blocks = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    std::size_t run = 0;
    for (const char c : line) {
      run = (c >= '0' && c <= '9') ? run + 1 : 0;
      m.long_number = m.long_number || run >= 20;
    }
    if (line.empty()) continue;
    const auto f = fuzz::FieldsAscii(line);
    if (fuzz::IsAsciiSpace(line.front())) {
      if (in_array && !has_blocks && f.size() >= 2 && f[1] == "blocks") {
        if (!fuzz::AllDigits(f[0])) {
          m.fault_line = i + 1;
          return m;
        }
        has_blocks = true;
      }
      continue;
    }
    in_array = false;
    if (f.size() < 2 || f[1] != ":" || f[0] == "Personalities") continue;
    if (f.size() < 3 || (f[2] != "active" && f[2] != "inactive")) {
      m.fault_line = i + 1;
      return m;
    }
    in_array = true;
    has_blocks = false;
    std::uint64_t failed = 0;
    for (std::size_t j = 3; j < f.size(); ++j) {
      const std::size_t bracket = f[j].find('[');
      if (bracket != std::string_view::npos && bracket > 0 &&
          f[j].find("(F)", bracket) != std::string_view::npos) {
        ++failed;
      }
    }
    fuzz::AddFirst(m.arrays, f[0], failed);
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("mdstat", data, size);
  const app::metrics::Settings settings;
  app::metrics::Exposition out;
  app::metrics::Context ctx{out, settings, -1};
  const auto done = app::metrics::FindCollector("mdadm")->collect(ctx);
  if (!done) fuzz::CheckNamesFile(done.error(), path);
  const auto samples = fuzz::CheckExposition(out.Text());

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Model want = model(file);
  if (want.long_number) return 0;  // a size or figure may overflow: either outcome is right
  if (want.fault_line) {
    fuzz::Check(!done.has_value(), "a malformed file read");
    fuzz::CheckLineFault(done.error(), path, *want.fault_line);
    return 0;
  }
  fuzz::Check(done.has_value(), "a well-formed file failed", done ? "" : done.error().message);

  std::vector<std::string> names;
  std::map<std::string, int> states_on;
  std::map<std::string, std::string> failed;
  for (const auto& s : samples) {
    if (s.name == "node_md_state") {
      fuzz::Check(s.labels.size() == 2 && s.labels[0].first == "device", "state labels");
      const std::string& device = s.labels[0].second;
      if (names.empty() || names.back() != device) names.push_back(device);
      fuzz::Check(s.value == "0" || s.value == "1", "state value", s.value);
      states_on[device] += s.value == "1" ? 1 : 0;
    } else if (s.name == "node_md_disks" && s.labels.size() == 2 &&
               s.labels[1].second == "failed") {
      failed[s.labels[0].second] = s.value;
    }
  }
  fuzz::Check(names.size() == want.arrays.size(), "number of arrays");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& [name, failures] = want.arrays[i];
    fuzz::Check(names[i] == fuzz::ReplaceInvalidUtf8(name), "array name", names[i]);
    fuzz::Check(states_on[names[i]] == 1, "not exactly one state", names[i]);
    fuzz::Check(failed[names[i]] == std::to_string(failures), "failed members", names[i]);
  }
  return 0;
}
