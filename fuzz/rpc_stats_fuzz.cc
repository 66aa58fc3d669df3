// The NFS statistics reader (the nfs and nfsd collectors' net/rpc files) on an arbitrary file.
// Whatever the bytes: no crash, an error names the file and its line. For plain ASCII files a
// model gives each known line's values (the first line of a key counts; of "th" only the first
// value), or the first line with a value that is not a number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/nfs.h"

namespace {

constexpr std::string_view kKeys[] = {"rc", "fh", "io", "th", "ra", "net", "rpc", "proc2", "proc3",
                                      "proc4", "proc4ops"};

struct Model {
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> lines;
  std::optional<std::size_t> failed_line;  // counting from 1
};

Model model(std::string_view file) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    if (f.empty()) continue;
    bool known = false;
    for (const std::string_view k : kKeys) known = known || f[0] == k;
    bool seen = false;
    for (const auto& [k, _] : m.lines) seen = seen || k == f[0];
    if (!known || seen) continue;
    auto& [key, values] = m.lines.emplace_back(std::string(f[0]), std::vector<std::uint64_t>{});
    for (std::size_t j = 1; j < f.size() && (key != "th" || j == 1); ++j) {
      std::uint64_t v = 0;
      if (fuzz::ParseDecimalU64(f[j], v) != fuzz::UintFault::kNone) {
        m.failed_line = i + 1;
        return m;
      }
      values.push_back(v);
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("rpc_stats", data, size);
  const auto got = app::metrics::ReadRpcStats(path, kKeys);
  if (!got) fuzz::CheckNamesFile(got.error(), path);

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Model want = model(file);
  if (want.failed_line) {
    fuzz::Check(!got.has_value(), "a malformed file read");
    fuzz::CheckLineFault(got.error(), path, *want.failed_line);
    return 0;
  }
  if (!got) fuzz::Fail("a well-formed file failed", got.error().message);
  const std::optional<app::metrics::RpcStats>& present = *got;
  if (!present) fuzz::Fail("a present file read as absent");
  const app::metrics::RpcStats& stats = *present;
  fuzz::Check(stats.Lines.size() == want.lines.size(), "number of lines");
  for (const auto& [key, values] : want.lines) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      fuzz::Check(stats.At(key, i) == values[i], "value", key);
    }
    fuzz::Check(stats.At(key, values.size()) == 0, "a value past the line", key);
  }
  fuzz::Check(stats.At("nothing", 0) == 0, "a line not there");
  return 0;
}
