#pragma once
// Reads back what /metrics writes, strictly, as Prometheus's text format 0.0.4 defines it: every
// line whole; HELP and TYPE once per family and before its samples (a histogram's and a
// summary's with their suffixes); metric and label names of the allowed characters; label values
// with only \\, \" and \n escaped and valid UTF-8; values that read as numbers. Fails the run on
// any other text and hands back the samples.

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "main/metrics/registry.h"

namespace fuzz {

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
  std::string value;
};

inline bool IsNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':')) {
    return true;
  }
  return !first && c >= '0' && c <= '9';
}

// The name at the start of `s` (metric names may hold ':', label names not); empty if none.
inline std::string_view TakeName(std::string_view& s, bool colon) {
  std::size_t n = 0;
  while (n < s.size() && IsNameChar(s[n], n == 0, colon)) ++n;
  const std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

inline std::vector<Sample> CheckExposition(std::string_view text) {
  std::vector<Sample> samples;
  std::set<std::string> helped, typed, done, series;
  std::string current;
  std::string_view current_type;
  if (text.empty()) return samples;
  Check(text.back() == '\n', "text does not end in a line feed");
  for (const std::string_view line :
       Split(text.substr(0, text.empty() ? 0 : text.size() - 1), '\n', std::string_view::npos)) {
    Check(IsValidUtf8(line), "line is not UTF-8", line);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      const std::string name(TakeName(rest, true));
      Check(!name.empty() && rest.starts_with(' '), "HELP or TYPE without a name", line);
      Check(!done.contains(name), "family written twice", name);
      if (name != current && !current.empty()) done.insert(current);
      current = name;
      if (line[2] == 'H') {
        Check(helped.insert(name).second, "HELP twice", name);
        for (std::size_t i = 1; i < rest.size(); ++i) {
          if (rest[i] == '\\') {
            Check(i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == 'n'),
                  "bad escape in HELP", line);
            ++i;
          }
        }
      } else {
        Check(typed.insert(name).second, "TYPE twice", name);
        const std::string_view type = rest.substr(1);
        Check(type == "counter" || type == "gauge" || type == "untyped" || type == "histogram" ||
                  type == "summary",
              "type", line);
        current_type = type;
      }
      continue;
    }
    Check(!line.starts_with('#'), "comment", line);
    std::string_view rest = line;
    Sample s;
    s.name = std::string(TakeName(rest, true));
    Check(!s.name.empty(), "sample without a name", line);
    // A histogram's and a summary's samples carry their suffix (text files bring them).
    const auto suffixed = [&](std::initializer_list<std::string_view> suffixes) {
      for (const std::string_view suffix : suffixes) {
        if (s.name == current + std::string(suffix)) return true;
      }
      return false;
    };
    const bool own = current_type == "histogram" ? suffixed({"_bucket", "_sum", "_count"})
                     : current_type == "summary" ? suffixed({"", "_sum", "_count"})
                                                 : s.name == current;
    Check(own && typed.contains(current), "sample outside its family", line);
    if (rest.starts_with('{')) {
      rest.remove_prefix(1);
      while (!rest.starts_with('}')) {
        const std::string label(TakeName(rest, false));
        Check(!label.empty() && rest.starts_with("=\""), "label", line);
        rest.remove_prefix(2);
        std::string value;
        for (;;) {
          Check(!rest.empty(), "unterminated label value", line);
          const char c = rest.front();
          rest.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            Check(!rest.empty() && (rest[0] == '\\' || rest[0] == '"' || rest[0] == 'n'),
                  "bad escape in a label value", line);
            value += rest[0] == 'n' ? '\n' : rest[0];
            rest.remove_prefix(1);
          } else {
            value += c;
          }
        }
        for (const auto& [l, _] : s.labels) Check(l != label, "label twice", line);
        s.labels.emplace_back(label, std::move(value));
        if (rest.starts_with(',')) rest.remove_prefix(1);
      }
      rest.remove_prefix(1);
    }
    Check(series.insert(std::string(line.substr(0, line.size() - rest.size()))).second,
          "series written twice", line);
    Check(rest.starts_with(' ') && rest.size() > 1, "no value", line);
    s.value = std::string(rest.substr(1));
    if (s.value != "NaN" && s.value != "+Inf" && s.value != "-Inf") {
      char* end = nullptr;
      std::strtod(s.value.c_str(), &end);
      Check(end == s.value.c_str() + s.value.size(), "value is not a number", line);
    }
    samples.push_back(std::move(s));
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

// The samples of `family`, each labelled by `device` alone, against `want` (device, value), in
// order.
inline void CheckDeviceValues(const std::vector<Sample>& samples, std::string_view family,
                              const std::vector<std::pair<std::string, std::uint64_t>>& want) {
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
