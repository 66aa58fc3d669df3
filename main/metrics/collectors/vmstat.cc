/*
 * Reads the kernel's name and value lines and writes each selected counter as a family of its own.
 * ReadVmstat parses and checks the lines and applies the filter, which comes from the settings in
 * a scrape and is DefaultVmstatField by default. The collector writes only after the whole file
 * has been read without error.
 */
#include "main/metrics/collectors/vmstat.h"

#include <algorithm>

#include "internal/common/env.h"
#include "internal/common/escaping.h"
#include "internal/common/text.h"

namespace app::metrics {

bool DefaultVmstatField(std::string_view name) {
  // The tests are prefixes, so "oom_killer" passes too; "fault" may stand anywhere after "pg", as
  // in "pgmajfault".
  return name.starts_with("oom_kill") || name.starts_with("pgpg") || name.starts_with("pswp") ||
         (name.starts_with("pg") && name.find("fault", 2) != std::string_view::npos);
}

std::expected<std::vector<NamedCounter>, common::Error> ReadVmstat(const std::string& path,
                                                                   const NameFilter& keep) {
  std::vector<NamedCounter> out;
  SourceLines lines(path);
  if (lines.Missing()) return out;
  std::string_view line;
  while (lines.Next(line)) {
    common::Fields fields(line);
    std::string_view name, value, extra;
    if (!fields.Next(name)) continue;
    if (!fields.Next(value) || fields.Next(extra)) {
      return std::unexpected(lines.Fault("not a name and a value"));
    }
    // Parsed before the filter, so a bad value fails the read even in a field nobody keeps.
    const auto v = parseCounter(value);
    if (!v) return std::unexpected(lines.Fault(v.error().message));
    if (!keep(name)) continue;
    // Checked after the filter, so an odd name matters only when it would become part of a metric
    // name.
    if (!MetricNamePart(name)) {
      return std::unexpected(lines.Fault("no metric name: " + common::Quote(name)));
    }
    // The first value of a repeated name wins.
    if (std::none_of(out.begin(), out.end(), [name](const auto& c) { return c.Name == name; })) {
      out.push_back({std::string(name), *v});
    }
  }
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return out;
}

namespace collectors {

// node_vmstat_<name>, untyped like node exporter's.
std::expected<void, common::Error> Vmstat(Context& ctx) {
  const auto counters = ReadVmstat(common::HostProcPath("vmstat"), ctx.settings.vmstat_fields);
  if (!counters) return std::unexpected(counters.error());
  // Family holds only views, so these strings must outlive each Single call; reusing them saves
  // allocations.
  std::string name, help;
  for (const NamedCounter& c : *counters) {
    name.assign("node_vmstat_").append(c.Name);
    help.assign("Counter ").append(c.Name).append(" of the kernel's virtual memory statistics.");
    ctx.out.Single({name, Type::kUntyped, help}, c.Value);
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
