// meminfo: every line of the meminfo file as node_memory_<Key>[_bytes].

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

bool metricNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

// A meminfo key as node exporter names it: "(inner)" becomes "_inner", from the first "(" to the
// last ")"; any other character a metric name cannot hold becomes "_".
void appendKey(std::string& out, std::string_view key) {
  const auto open = key.find('(');
  const auto close = key.rfind(')');
  const auto put = [&](std::string_view part) {
    for (const char c : part) out += metricNameChar(c) ? c : '_';
  };
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    put(key.substr(0, open));
    out += '_';
    put(key.substr(open + 1, close - open - 1));
    put(key.substr(close + 1));
  } else {
    put(key);
  }
}

// The names and HELP texts of the last scrape on this thread: the kernel gives the same keys in
// the same order every time, so a scrape builds them once.
struct Named {
  std::string key;
  bool bytes = false;
  std::string name;
  std::string help;
};

}  // namespace

// Lines "Key: value" or "Key: value kB"; lines of another shape are skipped. A value that is not
// a number fails the whole reading, for a half-filled memory picture would mislead more than none.
std::expected<void, common::Error> Meminfo(Context& ctx) {
  thread_local std::string last_path;
  thread_local std::vector<Named> named;
  // The same bounded, never-blocking reader as the memory reader, which keeps the descriptor of a
  // procfs file.
  const std::string& path = common::HostProcPath("meminfo");
  const auto text = common::ReadHostFile(path);
  if (!text) return std::unexpected(text.error());
  if (last_path != path) {
    named.clear();
    last_path = path;
  }
  std::size_t index = 0;  // into named
  TextLines lines(*text);
  std::string_view line;
  while (lines.Next(line)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = common::TrimSpace(line.substr(0, colon));
    common::Fields fields(line.substr(colon + 1));
    std::string_view number, unit, extra;
    if (key.empty() || !fields.Next(number)) continue;
    const bool has_unit = fields.Next(unit);
    if (fields.Next(extra) || (has_unit && unit != "kB")) continue;
    const auto value = common::parseUint(number);
    if (!value) {
      named.clear();
      return std::unexpected(value.error());
    }
    if (index == named.size() || named[index].key != key || named[index].bytes != has_unit) {
      // Not as last time: name this family afresh, and everything after it.
      named.resize(index);
      std::string name = "node_memory_";
      appendKey(name, key);
      if (has_unit) name += "_bytes";
      bool duplicate = false;  // a family may appear once; the kernel never repeats a key
      for (const auto& n : named) duplicate = duplicate || n.name == name;
      if (duplicate) continue;
      std::string help = "Field " + std::string(key) + (has_unit ? " of meminfo, in bytes." : " of meminfo.");
      named.push_back({std::string(key), has_unit, std::move(name), std::move(help)});
    }
    const Named& n = named[index++];
    ctx.out.Begin({n.name, Type::kGauge, n.help});
    if (has_unit && *value > std::numeric_limits<std::uint64_t>::max() / 1024) {
      ctx.out.Add({}, static_cast<double>(*value) * 1024.0);
    } else {
      ctx.out.Add({}, has_unit ? *value * 1024 : *value);
    }
  }
  return {};
}

}  // namespace app::metrics::collectors
