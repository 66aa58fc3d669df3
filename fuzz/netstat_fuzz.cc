// The netstat collector's two readers: the name-line/value-line pairs of netstat and snmp, and
// the "name value" lines of snmp6. Input: a pairs file, NUL, an snmp6 file. Whatever the bytes: no
// crash, every counter has a metric name, an error names the file and its line, and the default
// field set is a subset of all counters. For plain ASCII files a model gives the counters, or
// the line that fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/netstat.h"

namespace {

using app::metrics::NamedCounter;

// The input is split at NUL into a pairs file and an snmp6 file, and check() handles each in turn.
// It reads the file twice, once with keepAll, which accepts every name, and once with the default
// filter, then compares the two lists. Plain-text files are also parsed by pairsModel() or
// snmp6Model(), whose counters must match the full list in order, or whose failing line must be
// the one the error names.
bool keepAll(std::string_view) {
  return true;
}

struct Model {
  std::vector<NamedCounter> counters;
  std::size_t failed_line = 0;  // 0: no failure
};

Model pairsModel(std::string_view file) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  std::size_t i = 0;
  while (i < lines.size()) {
    // Blank lines are skipped only between pairs. A blank line in place of the values has no
    // fields and fails below.
    if (fuzz::TrimAscii(lines[i]).empty()) {
      ++i;
      continue;
    }
    const auto names = fuzz::FieldsAscii(lines[i]);
    std::string_view proto = names[0];
    // A name line without its colon, or with no line after it, is reported under its own number,
    // counted from 1. This also makes lines[i + 1] valid below.
    if (!proto.ends_with(':') || i + 1 == lines.size()) {
      m.failed_line = i + 1;
      return m;
    }
    const auto values = fuzz::FieldsAscii(lines[i + 1]);
    if (values.empty() || values[0] != proto) {
      m.failed_line = i + 2;
      return m;
    }
    proto.remove_suffix(1);
    // The loop runs to the longer of the two lines so that a missing name or value is noticed.
    // "Tcp: A B" over "Tcp: 1" yields Tcp_A, then fails on the value line at k = 2.
    for (std::size_t k = 1; k < names.size() || k < values.size(); ++k) {
      const auto v =
          k < names.size() && k < values.size() ? fuzz::CounterModel(values[k]) : std::nullopt;
      // The test of v must come first: it is set only when k lies within both lines, which makes
      // names[k] valid.
      if (!v || !fuzz::NamePartModel(proto) || !fuzz::NamePartModel(names[k])) {
        m.failed_line = i + 2;
        return m;
      }
      m.counters.push_back({std::string(proto) + "_" + std::string(names[k]), *v});
    }
    i += 2;
  }
  return m;
}

Model snmp6Model(std::string_view file) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    if (f.empty()) continue;
    if (f.size() != 2) {
      m.failed_line = i + 1;
      return m;
    }
    // The first 6 ends the protocol: "Icmp6OutType136" becomes Icmp6_OutType136. A name without a
    // 6 is skipped before its value is parsed, so a bad value there is no failure.
    const std::size_t six = f[0].find('6');
    if (six == std::string_view::npos) continue;
    const auto v = fuzz::CounterModel(f[1]);
    const std::string_view proto = f[0].substr(0, six + 1), key = f[0].substr(six + 1);
    if (!v || !fuzz::NamePartModel(proto) || !fuzz::NamePartModel(key)) {
      m.failed_line = i + 1;
      return m;
    }
    m.counters.push_back({std::string(proto) + "_" + std::string(key), *v});
  }
  return m;
}

void check(std::string_view file, const std::string& path, bool snmp6) {
  std::vector<NamedCounter> all, kept;
  const auto r = snmp6 ? app::metrics::ReadSnmp6(path, keepAll, all)
                       : app::metrics::ReadProtocolPairs(path, keepAll, all);
  const auto d =
      snmp6 ? app::metrics::ReadSnmp6(path, app::metrics::DefaultNetstatField, kept)
            : app::metrics::ReadProtocolPairs(path, app::metrics::DefaultNetstatField, kept);
  if (r) {
    for (const auto& c : all) {
      const auto under = c.Name.find('_');
      fuzz::Check(under != std::string::npos && fuzz::NamePartModel(c.Name), "no metric name",
                  c.Name);
    }
    fuzz::Check(d.has_value(), "the default fields fail where all succeed");
    // The index j only moves forward, so the kept counters must appear in the same order as in the
    // full list. Stepping past each match means a name kept twice needs two entries there.
    std::size_t j = 0;
    for (const auto& c : kept) {
      while (j < all.size() && all[j].Name != c.Name) ++j;
      fuzz::Check(j < all.size() && all[j].Value == c.Value, "a default field not among all",
                  c.Name);
      fuzz::Check(app::metrics::DefaultNetstatField(c.Name), "a field outside the default set",
                  c.Name);
      ++j;
    }
  } else {
    fuzz::CheckNamesFile(r.error(), path);
  }
  if (!fuzz::IsPlainText(file)) return;
  const Model m = snmp6 ? snmp6Model(file) : pairsModel(file);
  // For a failing file only the error's place is compared, not the counters read before it.
  if (m.failed_line != 0) {
    fuzz::CheckFailsAt(r, path, m.failed_line);
    return;
  }
  fuzz::Check(r.has_value(), "a well-formed file failed", r ? "" : r.error().message);
  fuzz::Check(all.size() == m.counters.size(), "number of counters");
  for (std::size_t i = 0; i < all.size(); ++i) {
    fuzz::Check(all[i].Name == m.counters[i].Name && all[i].Value == m.counters[i].Value, "counter",
                all[i].Name + "  want  " + m.counters[i].Name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::Split(fuzz::AsView(data, size), '\0', 2);
  const std::string_view pairs = parts[0];
  // Without a NUL the snmp6 file is empty, which the model reads as no counters and no failure.
  const std::string_view snmp6 = parts.size() > 1 ? parts[1] : std::string_view();
  const auto bytes = [](std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
  };
  check(pairs, fuzz::WriteInput("net/netstat", bytes(pairs), pairs.size()), false);
  check(snmp6, fuzz::WriteInput("net/snmp6", bytes(snmp6), snmp6.size()), true);
  return 0;
}
