// meminfo: every line of the meminfo file as node_memory_<Key>[_bytes].

#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "main/metrics/registry.h"
#include "mem/meminfo.h"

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

// The names and HELP texts of the last scrape on this thread, one for each line read: the kernel
// gives the same keys in the same order every time, so a scrape builds them once. A line whose
// name an earlier line took is kept as a repeat, so a file that repeats a key still matches.
struct Named {
  std::string key;
  bool bytes = false;
  bool repeat = false;
  std::string name;
  std::string help;
};

}  // namespace

// Every line of meminfo, "Key: value" or "Key: value kB", read as the memory reader of GET /
// reads it: a value of a key that reader takes that is not a number fails the whole reading, for
// a half-filled memory picture would mislead more than none; other lines whose value is not a
// number are skipped, as GET / skips them.
std::expected<void, common::Error> Meminfo(Context& ctx) {
  thread_local std::string last_path;
  thread_local std::vector<Named> named;
  // The names in `named`, to find a repeat in constant time.
  thread_local std::unordered_set<std::string> names;
  mem::MeminfoReader reader;
  if (last_path != reader.Path()) {
    named.clear();
    names.clear();
    last_path = reader.Path();
  }
  std::size_t index = 0;  // into named
  mem::MeminfoEntry entry;
  // An empty key names no metric.
  while (reader.Next(entry, [](std::string_view key) { return !key.empty(); })) {
    const auto value = reader.Value(entry);
    if (!value) {
      if (!mem::IsMemoryKey(entry.Key)) continue;
      named.clear();
      names.clear();
      return std::unexpected(value.error());
    }
    const std::string_view key = entry.Key;
    const bool has_unit = value->Kilobytes;
    if (index == named.size() || named[index].key != key || named[index].bytes != has_unit) {
      // Not as last time: name this line afresh, and everything after it. The names are cut back
      // once a scrape, at the first line that differs; the lines after it are all new.
      if (index < named.size()) {
        named.resize(index);
        names.clear();
        for (const Named& n : named) {
          if (!n.repeat) names.insert(n.name);
        }
      }
      std::string name = "node_memory_";
      appendKey(name, key);
      if (has_unit) name += "_bytes";
      // A family may appear once; the kernel never repeats a key.
      const bool repeat = !names.insert(name).second;
      std::string help;
      if (!repeat) {
        help = "Field " + std::string(key) + (has_unit ? " of meminfo, in bytes." : " of meminfo.");
      }
      named.push_back({std::string(key), has_unit, repeat, std::move(name), std::move(help)});
    }
    if (named[index].repeat) {
      ++index;
      continue;
    }
    const Named& n = named[index++];
    ctx.out.Begin({n.name, Type::kGauge, n.help});
    if (has_unit && value->Number > std::numeric_limits<std::uint64_t>::max() / 1024) {
      ctx.out.Add({}, static_cast<double>(value->Number) * 1024.0);
    } else {
      ctx.out.Add({}, has_unit ? value->Number * 1024 : value->Number);
    }
  }
  if (const auto& failure = reader.Failure()) {
    named.clear();
    names.clear();
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace app::metrics::collectors
