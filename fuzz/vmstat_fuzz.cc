// The vmstat collector's reader on an arbitrary file. Whatever the bytes: no crash, names are
// metric names and given once, an error names the file and its line, and the default field set is
// a subset of all counters. For plain ASCII files a model gives the counters, or the failing line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/vmstat.h"

namespace {

using app::metrics::NamedCounter;

bool keepAll(std::string_view) {
  return true;
}

struct Model {
  std::vector<NamedCounter> counters;
  std::size_t failed_line = 0;
};

Model model(std::string_view file) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    if (f.empty()) continue;
    const auto v = f.size() == 2 ? fuzz::CounterModel(f[1]) : std::nullopt;
    if (!v || !fuzz::NamePartModel(f[0])) {
      m.failed_line = i + 1;
      return m;
    }
    bool seen = false;
    for (const auto& c : m.counters) seen = seen || c.Name == f[0];
    if (!seen) m.counters.push_back({std::string(f[0]), *v});
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("vmstat", data, size);
  const auto all = app::metrics::ReadVmstat(path, keepAll);
  const auto kept = app::metrics::ReadVmstat(path);
  if (all) {
    fuzz::Check(kept.has_value(), "the default fields fail where all succeed");
    for (std::size_t i = 0; i < all->size(); ++i) {
      fuzz::Check(fuzz::NamePartModel((*all)[i].Name), "no metric name", (*all)[i].Name);
      for (std::size_t j = 0; j < i; ++j) {
        fuzz::Check((*all)[j].Name != (*all)[i].Name, "a name twice", (*all)[i].Name);
      }
    }
    std::size_t j = 0;
    for (const auto& c : *kept) {
      while (j < all->size() && (*all)[j].Name != c.Name) ++j;
      fuzz::Check(j < all->size() && (*all)[j].Value == c.Value, "a default field not among all",
                  c.Name);
      fuzz::Check(app::metrics::DefaultVmstatField(c.Name), "outside the default set", c.Name);
    }
  } else {
    fuzz::CheckNamesFile(all.error(), path);
  }
  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Model m = model(file);
  if (m.failed_line != 0) {
    fuzz::CheckFailsAt(all, path, m.failed_line);
    return 0;
  }
  fuzz::Check(all.has_value(), "a well-formed file failed", all ? "" : all.error().message);
  fuzz::Check(all->size() == m.counters.size(), "number of counters");
  for (std::size_t i = 0; i < all->size(); ++i) {
    fuzz::Check((*all)[i].Name == m.counters[i].Name && (*all)[i].Value == m.counters[i].Value,
                "counter", (*all)[i].Name);
  }
  return 0;
}
