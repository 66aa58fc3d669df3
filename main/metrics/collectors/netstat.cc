#include "main/metrics/collectors/netstat.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/escaping.h"
#include "internal/common/text.h"

namespace app::metrics {
namespace {

// One field a filter kept: its place on the names line and the counter's name.
struct KeptField {
  std::size_t position;
  std::string name;
};

// What a filter made of one names line (or one snmp6 key): the text judged, how many names it
// holds, and those kept.
struct JudgedLine {
  std::string names;
  std::size_t count = 0;
  std::vector<KeptField> kept;
};

// The lines of one file as the last reading on this thread judged them. The kernel writes the
// same names every time, so the hundreds of names are judged once rather than at every scrape,
// and the values of the fields passed over are never looked at.
struct Judged {
  std::string path;
  bool (*filter)(std::string_view) = nullptr;
  std::vector<JudgedLine> lines;
};

// Lines remembered of a file at most: snmp6 has some ninety, the others a dozen.
constexpr std::size_t kMaxJudgedLines = 256;

Judged* judgedFor(const std::string& path, const NameFilter& keep) {
  // Only a plain function is trusted to judge a name the same way next time; a filter with
  // state of its own is asked at every reading.
  const auto* fn = keep.target<bool (*)(std::string_view)>();
  if (fn == nullptr) return nullptr;
  thread_local std::vector<Judged> files;
  for (Judged& f : files) {
    if (f.filter == *fn && f.path == path) return &f;
  }
  if (files.size() >= 8) files.erase(files.begin());  // HOST_PROC changed, or tests' trees
  files.push_back({path, *fn, {}});
  return &files.back();
}

// Keeps `fresh` as what line `index` of the file was judged to be.
void remember(Judged* judged, std::size_t index, JudgedLine&& fresh) {
  if (judged == nullptr || index >= kMaxJudgedLines) return;
  if (index < judged->lines.size()) {
    judged->lines[index] = std::move(fresh);
  } else if (index == judged->lines.size()) {
    judged->lines.push_back(std::move(fresh));
  }
}

const JudgedLine* judgedLine(const Judged* judged, std::size_t index, std::string_view text) {
  if (judged == nullptr || index >= judged->lines.size()) return nullptr;
  const JudgedLine& l = judged->lines[index];
  return l.names == text ? &l : nullptr;
}

// Appends "proto_name" with its value when `keep` wants it, and notes it in `kept` at
// `position`; a kept name must make a metric name.
std::expected<void, common::Error> add(const SourceLines& lines, std::string& name,
                                       std::string_view proto, std::string_view field,
                                       std::string_view value, const NameFilter& keep,
                                       std::vector<NamedCounter>& out, std::vector<KeptField>& kept,
                                       std::size_t position) {
  name.assign(proto);
  name += '_';
  name += field;
  // Only the fields kept are read as numbers, as node exporter reads them: the files hold
  // hundreds of counters and the default set is some forty.
  if (!keep(name)) return {};
  const auto v = parseCounter(value);
  if (!v) return std::unexpected(lines.Fault(v.error().message));
  if (!MetricNamePart(proto) || !MetricNamePart(field)) {
    return std::unexpected(lines.Fault("no metric name: " + common::Quote(name)));
  }
  out.push_back({name, *v});
  kept.push_back({position, name});
  return {};
}

// The kept fields of a values line whose names line was judged before, with the checks a fresh
// judgement makes, in the same order.
std::expected<void, common::Error> addJudged(const SourceLines& lines, const JudgedLine& judged,
                                             common::Fields& values,
                                             std::vector<NamedCounter>& out) {
  std::size_t position = 0;
  auto next = judged.kept.begin();
  std::string_view value;
  for (; values.Next(value); ++position) {
    if (position == judged.count) return std::unexpected(lines.Fault("more values than names"));
    if (next == judged.kept.end() || next->position != position) continue;
    const auto v = parseCounter(value);
    if (!v) return std::unexpected(lines.Fault(v.error().message));
    out.push_back({next->name, *v});
    ++next;
  }
  if (position < judged.count) return std::unexpected(lines.Fault("more names than values"));
  return {};
}

}  // namespace

bool DefaultNetstatField(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "Ip_Forwarding",     "Ip6_InOctets",         "Ip6_OutOctets",      "IpExt_InOctets",
      "IpExt_OutOctets",   "Icmp_InMsgs",          "Icmp_OutMsgs",       "Icmp6_InMsgs",
      "Icmp6_OutMsgs",     "TcpExt_TCPSynRetrans", "TcpExt_TCPTimeouts", "Tcp_ActiveOpens",
      "Tcp_InSegs",        "Tcp_OutSegs",          "Tcp_OutRsts",        "Tcp_PassiveOpens",
      "Tcp_RetransSegs",   "Tcp_CurrEstab",        "Udp_InDatagrams",    "Udp_OutDatagrams",
      "Udp_NoPorts",       "Udp_RcvbufErrors",     "Udp_SndbufErrors",   "Udp6_InDatagrams",
      "Udp6_OutDatagrams", "Udp6_NoPorts",         "Udp6_RcvbufErrors",  "Udp6_SndbufErrors",
  };
  if (name.ends_with("_InErrors") || name.ends_with("_InErrs")) return true;
  if (name.starts_with("TcpExt_Listen") || name.starts_with("TcpExt_Syncookies")) return true;
  return std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact);
}

std::expected<void, common::Error> ReadProtocolPairs(const std::string& path,
                                                     const NameFilter& keep,
                                                     std::vector<NamedCounter>& out) {
  SourceLines lines(path);
  if (lines.Missing()) return {};
  Judged* judged = judgedFor(path, keep);
  std::string name;
  std::string_view line;
  std::size_t pairs = 0;
  while (lines.Next(line)) {
    if (common::TrimSpace(line).empty()) continue;
    const std::size_t pair = pairs++;
    // The names line is kept while the values line is read.
    const JudgedLine* before = judgedLine(judged, pair, line);
    JudgedLine fresh;
    if (before == nullptr) fresh.names.assign(line);
    common::Fields names(before != nullptr ? before->names : fresh.names);
    std::string_view proto;
    (void)names.Next(proto);
    if (!proto.ends_with(':')) {
      return std::unexpected(lines.Fault("no protocol: " + common::Quote(proto)));
    }
    if (!lines.Next(line)) {
      if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
      return std::unexpected(lines.Fault("no values follow"));
    }
    common::Fields values(line);
    std::string_view value_proto;
    if (!values.Next(value_proto) || value_proto != proto) {
      return std::unexpected(lines.Fault("values of " + common::Quote(value_proto) +
                                         " follow the names of " + common::Quote(proto)));
    }
    if (before != nullptr) {
      if (auto r = addJudged(lines, *before, values, out); !r) return r;
      continue;
    }
    proto.remove_suffix(1);
    std::string_view field, value;
    for (;; ++fresh.count) {
      const bool has_field = names.Next(field);
      const bool has_value = values.Next(value);
      if (has_field != has_value) {
        return std::unexpected(lines.Fault("more " + std::string(has_field ? "names" : "values") +
                                           " than " + (has_field ? "values" : "names")));
      }
      if (!has_field) break;
      if (auto r = add(lines, name, proto, field, value, keep, out, fresh.kept, fresh.count); !r) {
        return r;
      }
    }
    remember(judged, pair, std::move(fresh));
  }
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return {};
}

std::expected<void, common::Error> ReadSnmp6(const std::string& path, const NameFilter& keep,
                                             std::vector<NamedCounter>& out) {
  SourceLines lines(path);
  if (lines.Missing()) return {};
  Judged* judged = judgedFor(path, keep);
  std::string name;
  std::string_view line;
  for (std::size_t index = 0; lines.Next(line);) {
    common::Fields fields(line);
    std::string_view key, value, extra;
    if (!fields.Next(key)) continue;
    if (!fields.Next(value) || fields.Next(extra)) {
      return std::unexpected(lines.Fault("not a name and a value"));
    }
    if (const JudgedLine* before = judgedLine(judged, index++, key)) {
      if (before->kept.empty()) continue;
      const auto v = parseCounter(value);
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      out.push_back({before->kept.front().name, *v});
      continue;
    }
    JudgedLine fresh{.names = std::string(key), .count = 1, .kept = {}};
    const auto six = key.find('6');
    if (six != std::string_view::npos) {
      if (auto r = add(lines, name, key.substr(0, six + 1), key.substr(six + 1), value, keep, out,
                       fresh.kept, 0);
          !r) {
        return r;
      }
    }
    remember(judged, index - 1, std::move(fresh));
  }
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return {};
}

std::expected<std::vector<NamedCounter>, common::Error> ReadNetstat(const std::string& proc,
                                                                    const NameFilter& keep) {
  std::vector<NamedCounter> out;
  if (auto r = ReadProtocolPairs(proc + "/net/netstat", keep, out); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ReadProtocolPairs(proc + "/net/snmp", keep, out); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ReadSnmp6(proc + "/net/snmp6", keep, out); !r) return std::unexpected(r.error());
  // One series a name: the first file that has a counter gives it.
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(out[i].Name, i);
  std::sort(order.begin(), order.end());
  std::vector<NamedCounter> unique;
  unique.reserve(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i].first != order[i - 1].first) unique.push_back(out[order[i].second]);
  }
  return unique;
}

namespace collectors {

// node_netstat_<Protocol>_<Counter>, untyped like node exporter's: the files mix counters
// (InSegs) with gauges (CurrEstab) and settings (Forwarding).
std::expected<void, common::Error> Netstat(Context& ctx) {
  const auto counters = ReadNetstat(common::HostProcPath("."), ctx.settings.netstat_fields);
  if (!counters) return std::unexpected(counters.error());
  std::string name, help;
  for (const NamedCounter& c : *counters) {
    const auto under = c.Name.find('_');
    name.assign("node_netstat_").append(c.Name);
    help.assign(c.Name, 0, under).append(" counter ").append(c.Name, under + 1);
    help += " of the kernel's network stack.";
    ctx.out.Single({name, Type::kUntyped, help}, c.Value);
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
