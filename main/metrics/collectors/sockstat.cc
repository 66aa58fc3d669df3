/*
 * Reads the "PROTO: key value ..." lines of the IPv4 and IPv6 socket statistics into one record
 * and writes a gauge per value. readInto does the parsing and appends to a record its caller owns,
 * which lets ReadSockstat merge two files and ReadSockstatFile read just one. Metric names are
 * built at run time from the protocol and key, so both are checked while parsing.
 */
#include "main/metrics/collectors/sockstat.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "internal/common/env.h"
#include "internal/common/escaping.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {
namespace {

// A key added here also needs a branch in sockstatHelp, whose last return takes whatever is left
// to be "memory".
constexpr std::string_view kKeys[] = {"inuse", "orphan", "tw", "alloc", "mem", "memory"};

std::expected<void, common::Error> readInto(const std::string& path, bool& found, Sockstat& out) {
  SourceLines lines(path);
  found = !lines.Missing();
  if (!found) return {};
  std::string_view line;
  while (lines.Next(line)) {
    common::Fields fields(line);
    std::string_view proto;
    if (!fields.Next(proto)) continue;
    // A lone ":" is refused too, as removing the colon would leave an empty protocol.
    if (!proto.ends_with(':') || proto.size() == 1) {
      return std::unexpected(lines.Fault("no protocol: " + common::Quote(proto)));
    }
    proto.remove_suffix(1);
    if (!MetricNamePart(proto)) {
      return std::unexpected(lines.Fault("no metric name: " + common::Quote(proto)));
    }
    for (std::string_view key, value; fields.Next(key);) {
      if (!fields.Next(value)) return std::unexpected(lines.Fault("a key without a value"));
      // Parsed before the key is looked up, so a bad value fails the read even under a key that
      // would be passed over.
      const auto v = parseInt(value);
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      if (proto == "sockets") {
        if (key == "used" && !out.SocketsUsed) out.SocketsUsed = *v;
        continue;
      }
      if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) continue;
      // The search covers values from an earlier file too, as both calls share the record. The
      // first value for a protocol and key is kept, so a metric name is not written twice.
      const bool seen = std::any_of(out.Values.begin(), out.Values.end(), [&](const auto& s) {
        return s.Protocol == proto && s.Key == key;
      });
      if (!seen) out.Values.push_back({std::string(proto), std::string(key), *v});
    }
  }
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return {};
}

}  // namespace

std::expected<std::optional<Sockstat>, common::Error> ReadSockstatFile(const std::string& path) {
  Sockstat s;
  bool found = false;
  if (auto r = readInto(path, found, s); !r) return std::unexpected(r.error());
  if (!found) return std::nullopt;
  return s;
}

std::expected<Sockstat, common::Error> ReadSockstat(const std::string& proc) {
  Sockstat s;
  bool found = false;
  // The order shows in the output: IPv4 values come before IPv6 ones. A missing file adds nothing,
  // but a malformed one fails the whole read.
  for (const char* name : {"/net/sockstat", "/net/sockstat6"}) {
    if (auto r = readInto(proc + name, found, s); !r) return std::unexpected(r.error());
  }
  return s;
}

namespace collectors {
namespace {

// HELP text of node_sockstat_<PROTO>_<key>.
std::string sockstatHelp(std::string_view proto, std::string_view key) {
  std::string p(proto);
  if (key == "inuse") return p + " sockets in use.";
  if (key == "orphan") return p + " sockets no process holds any more.";
  if (key == "tw") return p + " sockets waiting out TIME_WAIT.";
  if (key == "alloc") return p + " sockets allocated.";
  if (key == "mem") return "Pages of memory " + p + " sockets hold.";
  return "Bytes of memory " + p + " holds.";  // memory, of the fragment queues
}

}  // namespace

std::expected<void, common::Error> Sockstat(Context& ctx) {
  static constexpr Family kUsed{"node_sockstat_sockets_used", Type::kGauge,
                                "Sockets in use, of every protocol."};
  const auto s = ReadSockstat(common::HostProcPath("."));
  if (!s) return std::unexpected(s.error());
  // Without a "used" count the gauge is left out rather than written as 0.
  if (const auto& used = s->SocketsUsed) ctx.out.Single(kUsed, *used);
  static const long page = ::sysconf(_SC_PAGESIZE);
  std::string name, help;
  for (const SockstatValue& v : s->Values) {
    name.assign("node_sockstat_").append(v.Protocol).append("_").append(v.Key);
    help = sockstatHelp(v.Protocol, v.Key);
    ctx.out.Single({name, Type::kGauge, help}, v.Value);
    // "mem" counts pages, so it gets a second gauge: 8 pages of 4096 bytes give 32768. "memory" is
    // in bytes already and needs none.
    if (v.Key == "mem") {
      name += "_bytes";
      help = "Bytes of memory " + v.Protocol + " sockets hold.";
      ctx.out.Single({name, Type::kGauge, help}, v.Value * page);
    }
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
