#pragma once
// Reads the Prometheus text format 0.0.4, strictly: what every scrape of ours must read back as,
// and what a text file handed to the service has to be. Families come back with their HELP text,
// their type and their samples, label values unescaped, so a caller can compare them with what it
// expects.
//
// Beyond the grammar (names of the allowed characters, label values with only \\, \" and \n
// escaped, HELP text with only \\ and \n, valid UTF-8, values Go's ParseFloat takes in decimal,
// every line ended by a line feed) it holds what Prometheus relies on: a family's lines form one
// group, each family has at most one HELP and one TYPE line and the TYPE comes before its first
// sample, no label name is given twice in a series or begins with "__", and no series (a name
// and its set of labels, in any order) comes twice.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct TextSample {
  std::string name;  // a histogram's or summary's samples carry their suffix (_bucket, _sum, ...)
  std::vector<std::pair<std::string, std::string>> labels;  // in the order given, unescaped
  double value = 0;
  std::string value_text;  // as written, for values a double cannot hold exactly
  std::optional<std::int64_t> timestamp_ms;
};

struct TextFamily {
  std::string name;
  std::optional<std::string> help;  // unescaped
  // "counter", "gauge", "histogram", "summary" or "untyped"; empty when no TYPE line came (the
  // family is then untyped).
  std::string type;
  std::vector<TextSample> samples;
};

// The families of `text` in the order they came, or the first fault as "line N: <what>". With
// `help_and_type_required`, every family must have both lines, as every scrape of ours has.
[[nodiscard]] std::expected<std::vector<TextFamily>, common::Error> ParseText(
    std::string_view text, bool help_and_type_required);

// A series' identity, the same whatever order its labels come in: its name and its labels in
// name order, NUL apart.
[[nodiscard]] std::string SeriesKey(const TextSample& sample);

// True for a metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
[[nodiscard]] bool IsMetricName(std::string_view name);
// True for a label name: [a-zA-Z_][a-zA-Z0-9_]*.
[[nodiscard]] bool IsLabelName(std::string_view name);

}  // namespace app::metrics
