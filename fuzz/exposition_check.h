#pragma once
// Reads back what /metrics writes through the service's one strict reader of the text format
// (main/metrics/text_format.h), with HELP and TYPE required for every family as every scrape
// writes them, and what the writer never writes refused besides: empty lines, other comments and
// timestamps. Fails the run on any other text and hands back the samples.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "main/metrics/registry.h"
#include "main/metrics/text_format.h"

namespace fuzz {

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
  std::string value;                                        // as written
};

inline std::vector<Sample> CheckExposition(std::string_view text) {
  const auto families = app::metrics::ParseText(text, true);
  Check(families.has_value(), "the text does not read back strictly",
        families ? std::string_view() : std::string_view(families.error().message));
  for (const std::string_view line : Split(text, '\n', std::string_view::npos)) {
    if (line.starts_with('#')) {
      Check(line.starts_with("# HELP ") || line.starts_with("# TYPE "), "comment", line);
    }
    Check(!line.empty() || line.data() == text.data() + text.size(), "empty line");
  }
  std::vector<Sample> samples;
  for (const auto& family : *families) {
    for (const auto& s : family.samples) {
      Check(!s.timestamp_ms, "timestamp", s.name);
      samples.push_back({s.name, s.labels, s.value_text});
    }
  }
  return samples;
}

// One run of the registered collector `name` with the default settings, its text read back.
struct CollectorRun {
  std::expected<void, common::Error> done;
  std::vector<Sample> samples;
};
inline CollectorRun RunRegisteredCollector(std::string_view name) {
  const app::metrics::Settings settings;
  app::metrics::Exposition out;
  app::metrics::Context ctx{out, settings, -1};
  CollectorRun run;
  run.done = app::metrics::FindCollector(name)->collect(ctx);
  run.samples = CheckExposition(out.Text());
  return run;
}

// What a model expects of a family labelled by device: each device once, in file order, with its
// value.
using DeviceValues = std::vector<std::pair<std::string, std::uint64_t>>;

// `name` with `value` at the end of `values`, unless it is there already: a collector writes a
// name the file repeats once, with its first line's figures.
inline void AddFirst(DeviceValues& values, std::string_view name, std::uint64_t value) {
  for (const auto& [n, _] : values) {
    if (n == name) return;
  }
  values.emplace_back(name, value);
}

// The decimal counters of fields[from] on, at most `most` of them; nullopt when one is not a
// number of at most 64 bits.
inline std::optional<std::vector<std::uint64_t>> DecimalCounters(
    const std::vector<std::string_view>& fields, std::size_t from, std::size_t most) {
  std::vector<std::uint64_t> counters;
  for (std::size_t i = from; i < fields.size() && counters.size() < most; ++i) {
    std::uint64_t v = 0;
    if (ParseDecimalU64(fields[i], v) != UintFault::kNone) return std::nullopt;
    counters.push_back(v);
  }
  return counters;
}

// The samples of `family`, each labelled by `device` alone, against `want` (device, value), in
// order.
inline void CheckDeviceValues(const std::vector<Sample>& samples, std::string_view family,
                              const DeviceValues& want) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : samples) {
    if (s.name != family) continue;
    Check(s.labels.size() == 1 && s.labels[0].first == "device", "labels", s.name);
    got.emplace_back(s.labels[0].second, s.value);
  }
  Check(got.size() == want.size(), "number of devices", family);
  for (std::size_t i = 0; i < got.size(); ++i) {
    Check(got[i].first == want[i].first, "device name", got[i].first);
    Check(got[i].second == std::to_string(want[i].second), "device value", got[i].second);
  }
}

}  // namespace fuzz
